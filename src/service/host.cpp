/*
 * Runs the program from its command line. A usage error prints the reason and the usage text and
 * exits with 2, while help and version print and exit with 0. A --base-dir must name an existing
 * directory, and it is stored absolute in BaseDirOption before any action that reads settings.
 * Install and uninstall write or remove the systemd unit and report on stdout unless silent.
 * Check, send-test and preview run as one-shot tools, and every other action runs the service
 * until it is stopped.
 */
#include "service/host.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "service/command_line.h"
#include "service/daemon.h"
#include "service/preflight_check.h"
#include "service/preview.h"
#include "service/send_test.h"
#include "service/service_runner.h"
#include "service/unit_file.h"

namespace qvn {
namespace {

constexpr const char* kDisplayName = "QVN Mail Daemon";

// The base directory as the daemon uses it: absolute, ending with "/".
std::string AbsoluteDir(const std::string& dir) {
  // lexically_normal folds "." and ".." segments. With working directory /srv, "conf" becomes
  // "/srv/conf" and gets its slash below, while "conf/" keeps its trailing separator and is
  // returned as "/srv/conf/".
  std::string abs = std::filesystem::absolute(dir).lexically_normal().string();
  return abs.ends_with('/') ? abs : abs + "/";
}

int Install(const CommandLine& cl) {
  try {
    // InstallSpec receives BaseDirOption, which RunMain has already made absolute; an empty value
    // means the program's directory.
    UnitSpec spec = InstallSpec(BaseDirOption, cl.user);
    InstallUnit(spec);
    // An empty spec.user means the unit names no user of its own, so it runs as root. The warning
    // offers spec.writable as the new user's home and as the chown target.
    if (spec.user.empty())
      std::fprintf(stderr,
                   "Warning: the service runs as root. To run it as a user of its own, which must not own the\n"
                   "program (keep the program elsewhere and name its folder with --base-dir):\n"
                   "  useradd --system --home-dir %s --shell /usr/sbin/nologin qvnmd\n"
                   "  chown -R qvnmd: %s\n"
                   "then remove the unit (UNINSTALL) and install it again with --user qvnmd.\n",
                   spec.writable.c_str(), spec.writable.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n",
                 Format("Service \"%s\" failed to install with error: \"%s\"", {kDisplayName, e.what()}).c_str());
    return 1;
  }
  // A failed install has already returned 1. --silent drops only this success line; errors still
  // go to stderr.
  if (!cl.silent) std::printf("Service installed successfully\n");
  return 0;
}

int Uninstall(const CommandLine& cl) {
  try {
    UninstallUnit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n",
                 Format("Service \"%s\" failed to uninstall with error: \"%s\"", {kDisplayName, e.what()}).c_str());
    return 1;
  }
  if (!cl.silent) std::printf("Service uninstalled successfully\n");
  return 0;
}

}  // namespace

int RunMain(int argc, char** argv) {
  CommandLine cl;
  try {
    cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "qvnmd: %s\n\n%s", e.what(), UsageText().c_str());
    return 2;
  }
  switch (cl.action) {
    case CommandLine::Action::kHelp:
      std::printf("%s", UsageText().c_str());
      return 0;
    case CommandLine::Action::kVersion:
      std::printf("qvnmd %s\n", QVNMD_VERSION);
      return 0;
    default:
      break;
  }
  // This check comes after help and version, so those two work with any --base-dir. It also comes
  // before every action that reads settings.
  if (!cl.base_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(cl.base_dir, ec)) {
      std::fprintf(stderr, "qvnmd: --base-dir \"%s\" is not a directory\n", cl.base_dir.c_str());
      return 1;
    }
    BaseDirOption = AbsoluteDir(cl.base_dir);
  }
  if (cl.action == CommandLine::Action::kInstall) return Install(cl);
  if (cl.action == CommandLine::Action::kUninstall) return Uninstall(cl);
  // The tools: a peer that closes its socket must not end them.
  if (cl.action == CommandLine::Action::kCheck || cl.action == CommandLine::Action::kSendTest) signal(SIGPIPE, SIG_IGN);
  if (cl.action == CommandLine::Action::kCheck) return RunCheck(std::chrono::seconds(cl.step_seconds));
  if (cl.action == CommandLine::Action::kSendTest) return RunSendTest(cl.test_address);
  if (cl.action == CommandLine::Action::kPreview) return RunPreview(cl.preview_count);
  // Every action not handled above falls through to running the service.
  return RunService();
}

}  // namespace qvn
