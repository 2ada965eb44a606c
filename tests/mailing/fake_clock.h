// A simulated clock for the mailing worker: it moves only when the worker sleeps, and only as far as
// the test lets it, so a test drives the worker through simulated minutes without waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "mailing/worker_clock.h"

namespace qvn::test {

using std::chrono::milliseconds;

inline constexpr milliseconds kT0{1'000'000};  // the simulated time at which the worker starts

// A clock that moves only when the worker sleeps, and only as far as the test lets it: the test
// runs simulated time up to a limit and waits until the worker is blocked there.
class FakeClock : public WorkerClock {
 public:
  // moved: the clock moves on by 1 ms between the setting of the first reference time and the first check.
  explicit FakeClock(bool moved = false) : moved_(moved) {}

  milliseconds Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++now_calls_ == 2 && moved_) now_ += milliseconds(1);
    return now_;
  }
  void Sleep(milliseconds duration) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (throw_) std::rethrow_exception(std::exchange(throw_, nullptr));
    pending_ = duration;
    sleeping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ + duration <= limit_; });
    sleeping_ = false;
    now_ += duration;
  }

  // Lets the worker run until its next sleep would pass `limit`; false when it never got there.
  bool RunUntil(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    limit_ = limit;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sleeping_ && now_ + pending_ > limit_; });
  }
  void Release() { RunUntilNoWait(milliseconds::max() / 2); }
  milliseconds Peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // The worker's next sleep raises this instead.
  void ThrowOnNextSleep(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    throw_ = error;
  }

 private:
  void RunUntilNoWait(milliseconds limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const bool moved_;
  int now_calls_ = 0;
  milliseconds now_ = kT0;
  milliseconds limit_ = kT0;
  milliseconds pending_{0};
  bool sleeping_ = false;
  std::exception_ptr throw_;
};

inline milliseconds At(double seconds) { return kT0 + milliseconds(static_cast<int64_t>(seconds * 1000)); }

}  // namespace qvn::test
