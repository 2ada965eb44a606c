/*
 * Turns the argument list into a CommandLine in one pass. Value switches take their value after
 * "=" in the same word or from the next word, operator tools are collected in order, and the unit
 * switches only set flags. After the pass the tools and unit switches are checked against one
 * another unless help or version was asked. One action is then chosen by fixed precedence, and
 * --user is checked against it; each rejection raises UsageError.
 */
#include "service/command_line.h"

#include <optional>

namespace qvn {
namespace {

// Only ASCII letters change, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "install" for "/INSTALL", "-Install" or "--install"; empty for anything else.
std::string SwitchName(const std::string& arg) {
  // "--" is tested first because "--install" also starts with "-"; a bare word such as "install"
  // gets skip 0 and yields empty, so it falls to the unknown-argument error.
  size_t skip = arg.starts_with("--") ? 2 : (arg.starts_with("/") || arg.starts_with("-")) ? 1 : 0;
  return skip == 0 ? std::string() : Lower(arg.substr(skip));
}

// A whole decimal number from `low` to `high`, or -1.
int Number(const std::string& text, int low, int high) {
  // At most six digits keeps std::stoi within int range so it never throws; leading zeros pass, so
  // "007" gives 7, while "-5" or "+5" are refused before any conversion.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  int value = std::stoi(text);
  return value >= low && value <= high ? value : -1;
}

// The value of "--name VALUE" or "--name=VALUE" at args[i] (advancing i past VALUE), or none.
std::optional<std::string> Value(const std::vector<std::string>& args, size_t& i, const std::string& name) {
  const std::string& arg = args[i];
  // "--timeout=30" gives "30" without moving i; "--timeout=" gives an empty value, which the
  // callers reject.
  if (arg.starts_with(name + "=")) return arg.substr(name.size() + 1);
  if (arg != name) return std::nullopt;
  // A switch as the last word yields an empty value instead of none, so the caller reports the
  // missing value rather than falling through to the unknown-argument error.
  if (i + 1 == args.size()) return std::string();
  return args[++i];
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool install = false, uninstall = false, help = false, version = false;
  std::vector<CommandLine::Action> tools;
  bool timeout = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--base-dir") {
      // The directory must be a separate nonempty word; the test on i + 1 keeps args[++i] inside
      // the vector.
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
    } else if (arg == "--check") {
      tools.push_back(CommandLine::Action::kCheck);
    } else if (std::optional<std::string> address = Value(args, i, "--send-test")) {
      if (address->empty() || address->starts_with("-")) throw UsageError("--send-test needs an e-mail address");
      cl.test_address = *address;
      tools.push_back(CommandLine::Action::kSendTest);
    } else if (arg == "--preview" || arg.starts_with("--preview=")) {
      tools.push_back(CommandLine::Action::kPreview);
      // "--preview=" is ten characters, so anything after it is the count: "--preview=20" gives
      // "20".
      std::string count = arg.size() > 10 ? arg.substr(10) : std::string();
      // The count is optional: a following word that is not a number is the next argument.
      if (count.empty() && i + 1 < args.size() && !args[i + 1].empty() &&
          args[i + 1].find_first_not_of("0123456789") == std::string::npos)
        count = args[++i];
      // A size over nine means the "=" form was used, so "--preview=" with nothing after it still
      // goes to Number and fails on the empty text; plain "--preview" with no number keeps the
      // default 5.
      if (!count.empty() || arg.size() > 9) {
        cl.preview_count = Number(count, 1, 1000);
        if (cl.preview_count < 0) throw UsageError("--preview takes a number of letters from 1 to 1000");
      }
    } else if (std::optional<std::string> seconds = Value(args, i, "--timeout")) {
      timeout = true;
      cl.step_seconds = Number(*seconds, 1, 600);
      if (cl.step_seconds < 0) throw UsageError("--timeout takes a number of seconds from 1 to 600");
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
  // With --help or --version the combination rules are skipped, so "--help --check --preview" is
  // accepted and shows help.
  if (!help && !version) {
    if (tools.size() > 1) throw UsageError("--check, --send-test and --preview cannot be combined");
    if (!tools.empty() && (install || uninstall))
      throw UsageError("--check, --send-test and --preview cannot be combined with INSTALL or UNINSTALL");
    // --timeout is accepted only when the single tool is --check; with INSTALL alone tools is
    // empty, so it is refused as well.
    if (timeout && (tools.empty() || tools.front() != A::kCheck)) throw UsageError("--timeout belongs to --check");
  }
  // Precedence is help, version, install, uninstall, then the one tool; "INSTALL UNINSTALL"
  // therefore installs.
  cl.action = help             ? A::kHelp
              : version        ? A::kVersion
              : install        ? A::kInstall
              : uninstall      ? A::kUninstall
              : !tools.empty() ? tools.front()
                               : A::kRun;
  // --user passes beside help and version, since those actions ignore every other setting.
  if (!cl.user.empty() && cl.action != A::kInstall && cl.action != A::kHelp && cl.action != A::kVersion)
    throw UsageError("--user goes with INSTALL");
  return cl;
}

std::string UsageText() {
  // The sample OK and FAIL lines follow the layout Checklist prints: a six-character tag, the step
  // name, then the reason, " - " and the remedy.
  return R"(Usage: qvnmd [--base-dir DIR] [INSTALL [--user NAME] | UNINSTALL] [SILENT]
       qvnmd [--base-dir DIR] --check [--timeout SECONDS]
       qvnmd [--base-dir DIR] --send-test ADDRESS
       qvnmd [--base-dir DIR] --preview [N]
       qvnmd --help | --version

QVN Mail Daemon. Without a switch it runs in the foreground as the service: it reads and
rewrites DIR/QVNMD.ini, opens the journal, loads the language and the letter templates, starts
mailing, and runs until SIGTERM or SIGINT (exit status 0). A refused start prints the reason on
standard error and exits with status 1; a wrong command line exits with status 2.

  --base-dir DIR  the folder of QVNMD.ini, the journal, the language files and the templates
                  (default: the folder of the program file)
  INSTALL         write the systemd unit qvnmd.service, which starts this program (with
                  this --base-dir) as a sandboxed notify service that may write only the base
                  folder and the folders of the journal and of a SQLite database; then enable it
                  with "systemctl daemon-reload && systemctl enable --now qvnmd"
  --user NAME     with INSTALL: the user the service runs as (default: the owner of the base
                  folder; root's folder runs it as root, with a warning)
  UNINSTALL       remove the unit (stop and disable the service first)
  SILENT          with INSTALL or UNINSTALL: print nothing on success (failures are still printed)
  --help          this text
  --version       the program's version

Tools for the operator. They run in the foreground and exit; they never rewrite QVNMD.ini, open
the journal or write to the database, so they may run beside the service.
  --check         check everything a start and a letter need, one line per step:
                    OK    database pending: 5 logins waiting in v_qvn_logins_for_mail
                    FAIL  smtp connect: 127.0.0.1:25: Connection refused - check SMTPHost, ...
                  the settings (passwords shown as ****), language files, templates, journal,
                  the database (connection, schema, dual, v_qvn_configs, pending logins, the
                  qvn_utils procedures, looked up but never called) and the mail server
                  (name, connection, TLS and certificate, greeting, EHLO, AUTH, QUIT; no letter).
                  Exit status 0 when every step passed, 1 otherwise.
  --timeout SECONDS  with --check: the limit of each step's wait (default 10)
  --send-test ADDRESS  send one letter built exactly as the daemon builds it, with a sample
                  block (client "Test", login "test", password SAMPLE-PASSWORD), to ADDRESS
                  through the configured server; prints the dialogue (passwords masked).
                  Exit status 0 when the server accepted the letter.
  --preview [N]   print the first N (default 5) letters the next poll would send, as the server
                  would receive them, in UTF-8. Nothing is sent; with ADV_PASS_SECUR = 1 the
                  password reads "<a new password is issued at sending time>".

INSTALL, UNINSTALL and SILENT may be written with a leading "/", "-" or "--", in any letter case.
The unit folder is /etc/systemd/system, or the folder named by the environment variable
QVNMD_UNIT_DIR.
)";
}

}  // namespace qvn
