#include "service/command_line.h"

namespace qvn {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "install" for "/INSTALL", "-Install" or "--install"; empty for anything else.
std::string SwitchName(const std::string& arg) {
  size_t skip = arg.starts_with("--") ? 2 : (arg.starts_with("/") || arg.starts_with("-")) ? 1 : 0;
  return skip == 0 ? std::string() : Lower(arg.substr(skip));
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool install = false, uninstall = false, help = false, version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--base-dir") {
      if (i + 1 == args.size() || args[i + 1].empty()) throw UsageError("--base-dir needs a directory");
      cl.base_dir = args[++i];
    } else if (arg.starts_with("--base-dir=")) {
      cl.base_dir = arg.substr(11);
      if (cl.base_dir.empty()) throw UsageError("--base-dir needs a directory");
    } else if (arg == "--user") {
      if (i + 1 == args.size() || args[i + 1].empty()) throw UsageError("--user needs a user name");
      cl.user = args[++i];
    } else if (arg.starts_with("--user=")) {
      cl.user = arg.substr(7);
      if (cl.user.empty()) throw UsageError("--user needs a user name");
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (std::string name = SwitchName(arg); name == "install") {
      install = true;
    } else if (name == "uninstall") {
      uninstall = true;
    } else if (name == "silent") {
      cl.silent = true;
    } else {
      throw UsageError("unknown argument \"" + arg + "\"");
    }
  }
  using A = CommandLine::Action;
  cl.action = help ? A::kHelp : version ? A::kVersion : install ? A::kInstall : uninstall ? A::kUninstall : A::kRun;
  if (!cl.user.empty() && (cl.action == A::kRun || cl.action == A::kUninstall))
    throw UsageError("--user goes with INSTALL");
  return cl;
}

std::string UsageText() {
  return R"(Usage: qvnmd [--base-dir DIR] [INSTALL [--user NAME] | UNINSTALL] [SILENT]
       qvnmd --help | --version

QVN Mail Daemon. Without a switch it runs in the foreground as the service: it reads and
rewrites DIR/QVNMD.ini, opens the journal, loads the language and the letter templates, starts
mailing, and runs until SIGTERM or SIGINT (exit status 0). A refused start prints the reason on
standard error and exits with status 1; a wrong command line exits with status 2.

  --base-dir DIR  the folder of QVNMD.ini, the journal, the language files and the templates
                  (default: the folder of the program file)
  INSTALL         write the systemd unit QVNMDService.service, which starts this program (with
                  this --base-dir) as a sandboxed notify service that may write only the base
                  folder and the folders of the journal and of a SQLite database; then enable it
                  with "systemctl daemon-reload && systemctl enable --now QVNMDService"
  --user NAME     with INSTALL: the user the service runs as (default: the owner of the base
                  folder; root's folder runs it as root, with a warning)
  UNINSTALL       remove the unit (stop and disable the service first)
  SILENT          with INSTALL or UNINSTALL: print nothing on success (failures are still printed)
  --help          this text
  --version       the program's version

INSTALL, UNINSTALL and SILENT may be written with a leading "/", "-" or "--", in any letter case.
The unit folder is /etc/systemd/system, or the folder named by the environment variable
QVNMD_UNIT_DIR.
)";
}

}  // namespace qvn
