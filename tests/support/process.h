// Child processes of a test: a program started with arguments and extra environment, its output
// kept in files, waited for with a limit and never left running; and shell commands run to the end.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace qvn::test {

// One started program. Standard input is /dev/null; standard output and error go to files read by
// Out() and Err(). The destructor kills it (SIGKILL) if it is still running. Owned by one thread.
class Process {
 public:
  // argv[0] is the program's path; `env` entries ("NAME=value") come before (and so win over) ours.
  // Throws std::runtime_error when the program cannot be started.
  explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Running() { return !Reap(); }
  void Signal(int sig);
  // The exit status once it has ended within the limit, -N for a death by signal N; none otherwise.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Signal, then Wait.
  std::optional<int> Stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(90));
  // The number of threads while it runs (0 once it has ended).
  int Threads() const;
  // Its TCP connections to `port` on any address (0 once it has ended): the sockets among its open
  // descriptors that the kernel's connection tables list with that remote port.
  int ConnectionsTo(int port) const;
  std::string Out() const { return ReadFile(output_ / "stdout"); }
  std::string Err() const { return ReadFile(output_ / "stderr"); }

 private:
  bool Reap();

  TempDir output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A word for a POSIX shell command line, quoted whatever it holds.
std::string ShellQuote(const std::string& word);

struct ShellResult {
  int status;          // as pclose answers it: 0 when the command succeeded
  std::string output;  // standard output and error together
};
// Runs `command` with /bin/sh to its end.
ShellResult RunShell(const std::string& command);
// Runs `command`; its output, or std::runtime_error with the output when it fails.
std::string Shell(const std::string& command);

}  // namespace qvn::test
