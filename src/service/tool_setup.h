// What the operator's tools (--check, --send-test, --preview) share: the daemon's view of its
// base folder without the service's side effects. They read QVNMD.ini and the language files but
// never rewrite a file, open the journal or take its lock, so they can run beside the service.
// Single-threaded use by the tool's own main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// Sets BaseDir and SettingsPath from the --base-dir option, reads the settings, aims the session
// pool at the configured database and applies the language files of LangID (their paths are
// returned). Raises qvn::Error when the program's folder cannot be found.
std::vector<std::string> PrepareTool();

// The TNS text with a password it carries (password=... of a key=value text, user:password@ of a
// URI) shown as "****".
std::string MaskedServer(const std::string& tns);

// A Windows-1251 text of the daemon as the terminal's UTF-8.
std::string Terminal(std::string_view text);

}  // namespace qvn
