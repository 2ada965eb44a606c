// The clock the mailing worker paces itself by: now, and a sleep. The daemon uses the monotonic
// system clock, so a change of the wall-clock time does not disturb the pacing; tests inject a
// clock of their own and drive the worker through simulated minutes without waiting for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace qvn {

class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual std::chrono::milliseconds Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The steady system clock and a real sleep. Safe from any thread.
std::shared_ptr<WorkerClock> SystemWorkerClock();

// The elapsed-seconds measure: the absolute difference of two times in whole seconds, rounded down.
uint64_t ElapsedSeconds(std::chrono::milliseconds a, std::chrono::milliseconds b);

}  // namespace qvn
