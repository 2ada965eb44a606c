// OutcomeRecorder: the queue between the gateways and the database. A gateway hands over its
// letter's outcome and goes on to QUIT at once; one recorder thread writes the outcomes in arrival
// order, as many as are waiting in one transaction (one commit, one disk flush, for a whole burst;
// a lone outcome waits kGatherTime for others to join it). An outcome the database refuses is set
// aside and tried again with a pause of its own (1 s doubling, 60 s at most) while the others go
// on, so one that can never be written holds up no other. While no database session can be had,
// only the oldest set-aside outcome is tried, with its pause, until the database answers again.
// Once a write of new outcomes succeeds after a failure (a full disk freed, say), every set-aside
// outcome is due at once and they go in batches again; when the last of them is written, `drained`
// runs (the database's chance to shrink what the backlog grew). Nothing is dropped: what is still unrecorded at Stop is
// handed back to the caller, which keeps it for the next start. Thread-safe: the queue has one lock; the writer and the
// callbacks run on the recorder thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mailing/outcome.h"

namespace qvn {

class OutcomeRecorder {
 public:
  enum class Written {
    kRecorded,
    kRefused,      // the database answered, and did not take this outcome
    kUnreachable,  // no database session could be had: the database is down
  };
  // Records one outcome. `retry` is set once the outcome has failed before, and its failure was
  // reported already.
  using Writer = std::function<Written(const Outcome& outcome, bool retry)>;
  // Records the outcomes in one transaction, all or none; false when the database did not take them
  // (not reported: the recorder then writes them one by one, which reports the failure).
  using BatchWriter = std::function<bool(const std::vector<Outcome>& outcomes)>;
  // Called once an outcome is recorded; `delayed` when it took more than one attempt.
  using Recorded = std::function<void(const Outcome& outcome, bool delayed)>;

  struct Backoff {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds cap{60000};
  };

  // The most outcomes written in one transaction.
  static constexpr size_t kMaxBatch = 256;
  // How long a lone outcome waits for others to share its transaction.
  static constexpr std::chrono::milliseconds kGatherTime{5};

  // Without a batch writer every outcome is written on its own.
  OutcomeRecorder(Writer writer, BatchWriter batchWriter, Recorded recorded, Backoff backoff,
                  std::function<void()> drained = nullptr);
  ~OutcomeRecorder();  // stops at once; outcomes still queued are lost, so call Stop first
  OutcomeRecorder(const OutcomeRecorder&) = delete;
  OutcomeRecorder& operator=(const OutcomeRecorder&) = delete;

  void Add(Outcome outcome);
  // Adds outcomes that came without a letter: kept from an earlier run (marked `kept`), or refused
  // before any session. `allRecorded`, when given, runs on the recorder thread once every kept
  // outcome is recorded (not when a stop hands some back).
  void Resume(const std::vector<Outcome>& outcomes, std::function<void()> allRecorded);
  // Outcomes queued and not yet recorded.
  size_t Pending() const;
  // Of those, the ones the database did not take when tried, and, while it cannot be reached, all.
  size_t Unwritable() const;
  // Gives the queue up to `grace` to empty, ends the thread and returns what is still unrecorded.
  std::vector<Outcome> Stop(std::chrono::milliseconds grace);

 private:
  using Clock = std::chrono::steady_clock;
  // An outcome that failed, waiting for its next attempt.
  struct SetAside {
    Outcome outcome;
    Clock::time_point due;
    std::chrono::milliseconds pause;  // the wait after its next failure
    size_t recordedBefore = 0;        // recordedCount_ when it was set aside
    bool refused = false;             // the database answered its last attempt and did not take it
  };

  void Run();
  // Writes the queue's first outcomes in one transaction; false when it did not, or could not try.
  bool WriteBatch(std::unique_lock<std::mutex>& guard);
  // One transaction of `batch` (lock_ released meanwhile), reported once committed; false when the
  // database did not take it.
  bool CommitBatch(std::unique_lock<std::mutex>& guard, const std::vector<Outcome>& batch, bool delayed);
  // Writes the set-aside outcomes whose time has come in one transaction; false when it did not.
  bool WriteSetAsideBatch(std::unique_lock<std::mutex>& guard, Clock::time_point now);
  // Writes the queue's front, or the set-aside outcome at `index`, on its own.
  void WriteFront(std::unique_lock<std::mutex>& guard);
  void WriteSetAside(std::unique_lock<std::mutex>& guard, size_t index);
  // A write of new outcomes succeeded: after failures, whatever was set aside is due at once.
  void Recovered();
  // After a write: runs `drained_` once the backlog is gone, nothing left waiting (unlocks).
  void CheckDrained(std::unique_lock<std::mutex>& guard);
  // The first set-aside outcome whose time has come; setAside_.size() when none.
  size_t FirstDue(Clock::time_point now) const;
  // After a write: whether the database counts as down.
  void Note(Written written);
  // Called without lock_ held.
  void Report(const Outcome& outcome, bool delayed);
  // One write of one outcome, reported once recorded; lock_ is not held.
  Written Attempt(const Outcome& outcome, bool retry);

  const Writer writer_;
  const BatchWriter batchWriter_;
  const Recorded recorded_;
  const Backoff backoff_;
  const std::function<void()> drained_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Outcome> queue_;      // new outcomes; the front stays queued while it is written
  std::deque<SetAside> setAside_;  // oldest first; guarded by lock_, changed by the recorder thread
  size_t singles_ = 0;             // after a failed batch: outcomes to write one by one before the next
  size_t asideSingles_ = 0;        // the same for a failed batch of set-aside outcomes
  bool failing_ = false;           // the last write of new outcomes failed
  bool backlog_ = false;           // outcomes were set aside since the last drain
  size_t keptLeft_ = 0;            // resumed outcomes not yet recorded
  size_t recordedCount_ = 0;       // outcomes recorded since the start
  std::function<void()> allKeptRecorded_;
  bool down_ = false;  // only the oldest set-aside outcome is tried
  bool stopping_ = false;
  Clock::time_point deadline_;  // with stopping_: when to give up
  std::thread thread_;          // last: the run starts once everything above exists
};

}  // namespace qvn
