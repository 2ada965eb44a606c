/*
 * Defines the global settings and paths; gSettings starts from defaults, with its subject
 * converted by Utf8ToCp1251.
 */
#include "service/settings.h"

#include "service/cp1251.h"

namespace qvn {

namespace {
Settings Defaults() {
  Settings s;
  s.MailSubject = Utf8ToCp1251("Приглашение - QVN");
  return s;
}
}  // namespace

Settings gSettings = Defaults();
std::string BaseDir;
std::string SettingsPath;

}  // namespace qvn
