#include "service/tool_setup.h"

#include "base/cp1251.h"
#include "base/settings.h"
#include "base/strings.h"
#include "db/pool.h"
#include "service/daemon.h"

namespace qvn {

std::vector<std::string> PrepareTool() {
  BaseDir = BaseDirOption.empty() ? ProgramDir() : BaseDirOption;
  SettingsPath = BaseDir + "QVNMD.ini";
  ReadSettings();
  db::SetPoolSettings({.Server = gSettings.TNS,
                       .User = gSettings.User,
                       .Password = gSettings.Password,
                       .CurrentSchema = gSettings.CurrentSchema,
                       .MaxSessions = 2});
  return ApplyLanguageFiles(gSettings.LangID);
}

std::string Terminal(std::string_view text) { return Cp1251ToUtf8(text); }

}  // namespace qvn
