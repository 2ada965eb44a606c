// Helpers of the service tests that run the real qvnmd: start it with arguments and environment,
// collect its output, wait for conditions with a generous limit, signal it, and never leave it running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

extern char** environ;

namespace qvn::test {

// Polls `condition` every 20 ms for up to `limit`; true once it holds.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Qvnmd {
 public:
  // Starts QVNMD_PATH (or `program`) with `args`; `env` entries ("NAME=value") are added to ours.
  explicit Qvnmd(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::string& program = QVNMD_PATH) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s(env);
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (out_dir_ / "stdout").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out_dir_ / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Qvnmd() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Qvnmd(const Qvnmd&) = delete;
  Qvnmd& operator=(const Qvnmd&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running() { return pid_ > 0 && !Exited(); }
  void Signal(int sig) { kill(pid_, sig); }

  // The exit status once the process has ended within the limit; -1 for a death by signal.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    WaitUntil([this] { return Exited(); }, limit);
    return status_;
  }
  std::string Out() const { return ReadFile(out_dir_ / "stdout"); }
  std::string Err() const { return ReadFile(out_dir_ / "stderr"); }

 private:
  bool Exited() {
    if (status_) return true;
    int raw;
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
  }

  TempDir out_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The messages of a journal file, time stamps removed (each line's stamp is 25 characters).
inline std::vector<std::string> JournalMessages(const std::string& path) {
  std::string text = ReadFile(path);
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    messages.push_back(text.substr(start, end - start).substr(std::min<size_t>(25, end - start)));
  return messages;
}

}  // namespace qvn::test
