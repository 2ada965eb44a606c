/*
 * Provides the steady-clock implementation of WorkerClock and the seconds measure that the
 * worker's waits compare against.
 */
#include "mailing/worker_clock.h"

#include <thread>

namespace qvn {
namespace {

class SteadyClock : public WorkerClock {
 public:
  std::chrono::milliseconds Now() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<WorkerClock> SystemWorkerClock() { return std::make_shared<SteadyClock>(); }

uint64_t ElapsedSeconds(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  int64_t diff = a.count() - b.count();
  // The difference is absolute, so argument order does not matter. Rounding down turns 1999 ms
  // into 1, so a 5-second wait lasts until 5000 ms have passed.
  uint64_t ms = diff < 0 ? static_cast<uint64_t>(-diff) : static_cast<uint64_t>(diff);
  return ms / 1000;
}

}  // namespace qvn
