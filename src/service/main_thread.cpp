#include "service/main_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace qvn {
namespace {

struct PendingCall {
  const std::function<void()>* call;
  std::exception_ptr error;
  bool done = false;
};

// All fields but wake_fd are guarded by lock. The object is never destroyed: threads that outlive
// the main thread's serving (gateways at process exit) may still touch it.
struct CallQueue {
  std::mutex lock;
  std::condition_variable finished;  // a call's `done` became true
  std::deque<PendingCall*> calls;
  bool serving = false;
  std::thread::id server;
};

CallQueue& Queue() {
  static CallQueue* queue = new CallQueue;
  return *queue;
}

// Created once by the first ServeMainThreadCalls, never closed; -1 until then.
int WakeFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}
std::atomic<int> gWakeFd{-1};  // lock-free, so a signal handler may read it

// Waits until WakeMainThread was called or `watch_fd` is readable.
void WaitForWakeUp(int wake_fd, int watch_fd) {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {watch_fd, POLLIN, 0}};
  while (poll(fds, watch_fd < 0 ? 1 : 2, -1) < 0 && errno == EINTR) {
  }
  uint64_t count;
  ssize_t ignored = read(wake_fd, &count, sizeof count);  // non-blocking: resets the event
  (void)ignored;
}

// Runs every queued call; returns when the queue is empty.
void RunQueued(CallQueue& q) {
  std::unique_lock<std::mutex> lk(q.lock);
  while (!q.calls.empty()) {
    PendingCall* pending = q.calls.front();
    q.calls.pop_front();
    lk.unlock();
    try {
      (*pending->call)();
    } catch (...) {
      pending->error = std::current_exception();
    }
    lk.lock();
    pending->done = true;
    q.finished.notify_all();
  }
}

}  // namespace

void Synchronize(const std::function<void()>& call) {
  CallQueue& q = Queue();
  std::unique_lock<std::mutex> lk(q.lock);
  if (!q.serving || q.server == std::this_thread::get_id()) {
    lk.unlock();
    call();
    return;
  }
  PendingCall pending{&call, nullptr, false};
  q.calls.push_back(&pending);
  WakeMainThread();
  q.finished.wait(lk, [&] { return pending.done; });
  if (pending.error) std::rethrow_exception(pending.error);
}

void BecomeMainThread() {
  CallQueue& q = Queue();
  std::lock_guard<std::mutex> lk(q.lock);
  q.serving = true;
  q.server = std::this_thread::get_id();
}

void ServeMainThreadCalls(const std::function<bool()>& stop, int watch_fd) {
  int fd = WakeFd();
  if (fd < 0) throw Error("Cannot create the main thread's wake-up event");
  gWakeFd = fd;
  BecomeMainThread();
  CallQueue& q = Queue();
  for (;;) {
    RunQueued(q);
    if (stop()) break;
    WaitForWakeUp(fd, watch_fd);
  }
  {
    std::lock_guard<std::mutex> lk(q.lock);
    q.serving = false;
  }
  RunQueued(q);
}

void WakeMainThread() {
  int fd = gWakeFd;
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

}  // namespace qvn
