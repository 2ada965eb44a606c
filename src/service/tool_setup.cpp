#include "service/tool_setup.h"

#include <regex>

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

std::string MaskedServer(const std::string& tns) {
  static const std::regex kKeyValue(R"((password\s*=\s*)('(\\.|[^'])*'|\S+))", std::regex::icase);
  static const std::regex kUri(R"(^(postgres(ql)?://[^:@/]*:)[^@/]*@)", std::regex::icase);
  std::string masked = std::regex_replace(tns, kUri, "$1****@");
  return std::regex_replace(masked, kKeyValue, "$1****");
}

std::string Terminal(std::string_view text) { return Cp1251ToUtf8(text); }

}  // namespace qvn
