// A test that needs a host name with addresses of its own choosing (two addresses, IPv6 first) runs
// itself again in a child process with a private mount namespace, where a file of the test's stands
// as /etc/hosts. Needs root (CI runs as root); the system's own hosts file is never touched.
#pragma once

#include <optional>
#include <string>

namespace qvn::test {

// True inside the child started by RerunUnderHosts: the test runs its body.
bool UnderPrivateHosts();

struct HostsRun {
  int status;          // the child's exit status: 0 when the test passed in it
  std::string output;  // its standard output and error
};
// Runs the current test again under `hosts` as /etc/hosts; none when no private mount namespace can be
// made here (not root, or no unshare).
std::optional<HostsRun> RerunUnderHosts(const std::string& hosts);

}  // namespace qvn::test
