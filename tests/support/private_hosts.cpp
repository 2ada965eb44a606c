// A test run again under a private /etc/hosts: see private_hosts.h.
#include "support/private_hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.h"
#include "support/test_files.h"

namespace qvn::test {

namespace {
constexpr const char* kMarker = "QVN_PRIVATE_HOSTS";
}

bool UnderPrivateHosts() { return std::getenv(kMarker) != nullptr; }

std::optional<HostsRun> RerunUnderHosts(const std::string& hosts) {
  if (geteuid() != 0 || RunShell("unshare -m true").status != 0) return std::nullopt;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  TempDir dir;
  const std::string file = dir.path() + "/hosts";
  WriteFile(file, hosts);
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // unshare makes the new namespace's mounts private, so the bind mount stays inside it.
  const std::string command = "unshare -m sh -c " +
                              ShellQuote("mount --bind " + ShellQuote(file) + " /etc/hosts && exec " +
                                         ShellQuote(program) + " --gtest_filter=" + ShellQuote(filter)) +
                              " 2>&1";
  ShellResult run = RunShell(std::string(kMarker) + "=1 " + command);
  return HostsRun{run.status, run.output};
}

}  // namespace qvn::test
