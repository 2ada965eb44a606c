// Loop threads and the session loops: see session_threads.h.
#include "net/session_threads.h"

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "net/event_target.h"

namespace qvn::net {

// The thread's target for "tasks are waiting": one event per batch of posts.
class TSessionThread::TTaskQueue : public TEventTarget {
 public:
  // TEventTarget(1) reserves one event code, and this constructor takes it as the code for "tasks
  // are waiting".
  TTaskQueue() : TEventTarget(1), runCode_(TakeEventCode()) {}

  void Post(std::function<void()> task) {
    bool first;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Only a post that finds the queue empty posts an event. Three posts made before the loop
      // runs give one event that runs all three tasks.
      first = tasks_.empty();
      tasks_.push_back(std::move(task));
    }
    if (first) PostEvent(*this, runCode_);
  }

 protected:
  bool HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) override {
    if (code != runCode_) return TEventTarget::HandleEvent(code, wParam, lParam);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Swapping under the lock and running the tasks outside it lets a task Post to this same
      // thread. Such a post lands in a fresh queue and gets its own event.
      batch.swap(tasks_);
    }
    for (auto& task : batch) {
      // Each task is guarded on its own, so one task that throws does not stop the rest of the
      // batch.
      try {
        task();
      } catch (...) {
      }
    }
    return true;
  }

 private:
  const int runCode_;
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;  // guarded by lock_
};

TSessionThread::TSessionThread() {
  std::promise<TTaskQueue*> ready;
  std::future<TTaskQueue*> started = ready.get_future();
  // `ready` is captured by reference. This works because the constructor blocks in started.get()
  // until the thread has set a value or an exception.
  std::thread thread([&ready] {
    std::unique_ptr<TTaskQueue> queue;
    try {
      queue = std::make_unique<TTaskQueue>();
    } catch (...) {
      ready.set_exception(std::current_exception());
      return;
    }
    ready.set_value(queue.get());
    queue->RunLoop();  // nothing asks this thread to quit
  });
  id_ = thread.get_id();
  thread.detach();
  // If the queue could not be made, get rethrows that exception here.
  queue_ = started.get();
}

void TSessionThread::Post(std::function<void()> task) { queue_->Post(std::move(task)); }

TSessionThread& NextSessionLoop() {
  static std::vector<TSessionThread*>* loops = [] {
    auto* made = new std::vector<TSessionThread*>;  // never freed: the threads never end
    for (int i = 0; i < SessionLoopCount(); ++i) made->push_back(new TSessionThread);
    return made;
  }();
  static std::atomic<unsigned> turn{0};
  // Turns go round robin, so with three loops the calls pick loops 0, 1, 2, 0. The atomic counter
  // gives concurrent callers distinct turns.
  return *(*loops)[turn++ % loops->size()];
}

}  // namespace qvn::net
