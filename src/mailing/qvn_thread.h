// TQVNThread: the one mailing worker. Created running; reads two switches from the database once,
// then polls the pending logins every IdleDelay seconds and mails them IdleBetweenMailDelay seconds
// apart, until asked to end. Owned by the service host, which keeps it until the process ends.
// The terminate flag is the only state shared with other threads; the rest belongs to the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "mailing/deliveries.h"
#include "mailing/pending_logins.h"
#include "mailing/worker_clock.h"
#include "mailing/worker_config.h"

namespace qvn {

class TQVNThread {
 public:
  // Start the run at once, on the system clock or on the given one; raise qvn::Error when the
  // thread cannot be created.
  TQVNThread();
  explicit TQVNThread(std::shared_ptr<WorkerClock> clock);
  ~TQVNThread();
  TQVNThread(const TQVNThread&) = delete;
  TQVNThread& operator=(const TQVNThread&) = delete;

  void Terminate() { terminated_ = true; }  // seen by the run at the top of its next pass
  bool Terminated() const { return terminated_; }
  void WaitFor();  // blocks until the run has ended

 private:
  void Execute();
  void Run();
  // The two switches, once the database answers; nothing when a stop came first.
  std::optional<Configuration> AwaitConfiguration(uint32_t idleDelay);
  // Sleeps until the delay from `reference` has passed, starting sessions for the letters waiting
  // for one; false when a stop came first.
  bool Wait(std::chrono::milliseconds reference, uint32_t delay);
  // True while the elapsed-seconds measure between now and `reference` is below `delay`.
  bool Waiting(std::chrono::milliseconds reference, uint32_t delay) const;

  std::shared_ptr<WorkerClock> clock_;
  PendingLogins logins_;
  Deliveries* deliveries_ = nullptr;  // the run's, while it mails
  std::atomic<bool> terminated_{false};
  std::thread thread_;  // last: the run starts once everything above exists
};

}  // namespace qvn
