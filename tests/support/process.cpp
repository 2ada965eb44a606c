/*
 * Starts child programs with posix_spawn, sending their output to files in a temporary folder, and
 * reaps them without blocking. The stored status marks a reaped child, and from then on signals
 * are no longer sent. Thread and connection counts are read from /proc while the child runs. Shell
 * helpers run commands through popen to the end, and quote words for them.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/wait.h"

extern char** environ;

namespace qvn::test {

// Arguments and variables are copied into local strings so the char* arrays stay valid until
// posix_spawn. The caller's variables come before this process's environment.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> args(argv);
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> vars(env);
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  std::vector<char*> var_ptrs;
  for (std::string& v : vars) var_ptrs.push_back(v.data());
  var_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (output_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (output_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // arg_ptrs[0] is used as a path with no PATH search, so argv[0] must name the program's file.
  const int rc = posix_spawn(&pid_, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), var_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0));
}

Process::~Process() {
  // A child still unreaped is killed and then waited for, so none is left running or as a zombie.
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int sig) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  // WaitUntil polls Reap until it succeeds or the limit passes. status_ stays empty when the child
  // is still running.
  WaitUntil([this] { return Reap(); }, limit);
  return status_;
}

std::optional<int> Process::Stop(int sig, std::chrono::milliseconds limit) {
  Signal(sig);
  return Wait(limit);
}

int Process::Threads() const {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

// Socket descriptors link to "socket:[inode]", and substr strips the prefix and the bracket, e.g.
// "socket:[4711]" gives "4711".
int Process::ConnectionsTo(int port) const {
  std::set<std::string> inodes;
  std::error_code ignored;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream rows(ReadFile(table));
    std::string line;
    std::getline(rows, line);  // the heading
    while (std::getline(rows, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // rem_address is hex address:port, e.g. "0100007F:0019" is port 25. Rows of sockets not
      // owned by the child are skipped.
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || !inodes.contains(inode)) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

// WNOHANG makes this return false at once while the child runs. The status is stored as an exit
// code, or as minus the signal number.
bool Process::Reap() {
  if (status_) return true;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return true;
}

std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), e.g. it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ShellResult RunShell(const std::string& command) {
  ShellResult result{-1, ""};
  // 2>&1 merges standard error into the captured output. The status stays -1 when popen fails.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
  result.status = pclose(pipe);
  return result;
}

std::string Shell(const std::string& command) {
  ShellResult result = RunShell(command);
  if (result.status != 0) throw std::runtime_error("command failed: " + command + "\n" + result.output);
  return result.output;
}

}  // namespace qvn::test
