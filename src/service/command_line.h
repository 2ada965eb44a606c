// The daemon's command line: what to do (run, install or remove the unit, one of the operator's
// tools, help, version) and with which base directory.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qvn {

// A command line the daemon does not understand; the message says why.
class UsageError : public Error {
 public:
  using Error::Error;
};

struct CommandLine {
  enum class Action { kRun, kInstall, kUninstall, kCheck, kSendTest, kPreview, kHelp, kVersion };
  Action action = Action::kRun;
  bool silent = false;       // SILENT: no success text for INSTALL / UNINSTALL
  std::string base_dir;      // --base-dir as given; empty: the program's directory
  std::string user;          // --user of INSTALL; empty: the owner of the base directory
  std::string test_address;  // --send-test ADDRESS
  int preview_count = 5;     // --preview [N]
  int step_seconds = 10;     // --timeout: the limit of each wait of --check and --send-test
};

// Switches INSTALL, UNINSTALL and SILENT take "/", "-" or "--" and any letter case; INSTALL wins
// over UNINSTALL, --help and --version over both. --check, --send-test and --preview exclude one
// another and the unit switches. Raises UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

}  // namespace qvn
