// Loop threads: threads that run their event loop for as long as the process lives and run short
// tasks posted to them, in order. Event-driven objects a task creates belong to that thread, so many
// short sessions share a few threads instead of starting one each.
#pragma once

#include <sched.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace qvn::net {

class TSessionThread {
 public:
  // Starts the thread and waits until it serves. Raises std::system_error when no thread can be
  // started, and what its loop raises when it cannot register (the process is exiting).
  TSessionThread();
  TSessionThread(const TSessionThread&) = delete;
  TSessionThread& operator=(const TSessionThread&) = delete;

  // Runs `task` on the thread after the tasks posted before it; any thread may call it. An
  // exception the task raises is dropped (a task reports its own errors).
  void Post(std::function<void()> task);
  std::thread::id Id() const { return id_; }

 private:
  class TTaskQueue;
  TTaskQueue* queue_ = nullptr;  // lives on the thread's stack; the thread never ends
  std::thread::id id_;
};

// How many loop threads serve short sessions: half the CPUs the process may run on, at least one
// and at most four. A loop wakes once for the replies of all its sessions that are ready, so on few
// CPUs one loop does the work with the fewest thread switches; more CPUs share TLS handshakes.
inline int SessionLoopCount() {
  static const int count = [] {
    cpu_set_t cpus;
    const int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return std::clamp(available / 2, 1, 4);
  }();
  return count;
}

// One of the session loop threads, taken in turn. They start at the first call and never end; the
// objects on them are freed by the tasks that made them.
TSessionThread& NextSessionLoop();

}  // namespace qvn::net
