#include "mailing/outcome_recorder.h"

#include <algorithm>
#include <exception>

namespace qvn {

OutcomeRecorder::OutcomeRecorder(Writer writer, BatchWriter batchWriter, Recorded recorded, Backoff backoff,
                                 std::function<void()> drained)
    : writer_(std::move(writer)),
      batchWriter_(std::move(batchWriter)),
      recorded_(std::move(recorded)),
      backoff_(backoff),
      drained_(std::move(drained)),
      thread_([this] { Run(); }) {}

OutcomeRecorder::~OutcomeRecorder() {
  if (thread_.joinable()) Stop(std::chrono::milliseconds(0));
}

void OutcomeRecorder::Add(Outcome outcome) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(outcome));
    // The recorder looks at the queue again after each write, so only the first outcome of a
    // burst, and a full batch it may be gathering for, need to wake it.
    wake = queue_.size() == 1 || queue_.size() == kMaxBatch;
  }
  if (wake) wake_.notify_one();
}

void OutcomeRecorder::Resume(const std::vector<Outcome>& outcomes, std::function<void()> allRecorded) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Outcome& outcome : outcomes) keptLeft_ += outcome.kept ? 1 : 0;
    if (allRecorded) allKeptRecorded_ = std::move(allRecorded);
  }
  for (const Outcome& outcome : outcomes) Add(outcome);
}

size_t OutcomeRecorder::Pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size() + setAside_.size();
}

size_t OutcomeRecorder::Unwritable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return setAside_.size() + (down_ ? queue_.size() : 0);
}

std::vector<Outcome> OutcomeRecorder::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    deadline_ = Clock::now() + grace;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Outcome> left;
  for (const SetAside& aside : setAside_) {
    left.push_back(aside.outcome);
    // Refused while the database took others since: the refusal is about this outcome, not a
    // database that takes nothing (locked, full, read-only).
    left.back().declined = aside.refused && recordedCount_ > aside.recordedBefore;
  }
  left.insert(left.end(), queue_.begin(), queue_.end());
  setAside_.clear();
  queue_.clear();
  return left;
}

void OutcomeRecorder::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (queue_.empty() && setAside_.empty()) {
      if (stopping_) return;
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (stopping_ && now >= deadline_) return;
    const size_t due = FirstDue(now);
    if (down_ || queue_.empty()) {
      // Only a set-aside outcome is to be tried (while the database is down, the oldest only).
      const size_t next = down_ ? 0 : due;
      if (next < setAside_.size() && setAside_[next].due <= now) {
        if (!down_ && WriteSetAsideBatch(guard, now)) continue;
        WriteSetAside(guard, next);
        continue;
      }
      Clock::time_point wakeAt = setAside_.front().due;
      if (!down_) {
        for (const SetAside& aside : setAside_) wakeAt = std::min(wakeAt, aside.due);
      }
      if (stopping_) wakeAt = std::min(wakeAt, deadline_);
      wake_.wait_until(guard, wakeAt);  // a new outcome wakes it too
      continue;
    }
    if (due < setAside_.size()) {
      if (WriteSetAsideBatch(guard, now)) continue;
      WriteSetAside(guard, due);
      continue;
    }
    if (queue_.size() == 1 && batchWriter_ && singles_ == 0 && !stopping_) {
      // A lone outcome is usually the first of a burst: gathering the next ones for a moment saves
      // a commit and a disk flush for each.
      wake_.wait_for(guard, kGatherTime, [this] { return stopping_ || queue_.size() >= kMaxBatch; });
    }
    if (WriteBatch(guard)) continue;
    WriteFront(guard);
  }
}

size_t OutcomeRecorder::FirstDue(Clock::time_point now) const {
  for (size_t i = 0; i < setAside_.size(); ++i)
    if (setAside_[i].due <= now) return i;
  return setAside_.size();
}

void OutcomeRecorder::Note(Written written) {
  if (written == Written::kUnreachable) {
    down_ = true;
  } else if (down_) {
    // The database answers again: what waited goes first, in its order.
    down_ = false;
    for (SetAside& aside : setAside_) aside.due = Clock::now();
  }
}

void OutcomeRecorder::Recovered() {
  failing_ = false;
  for (SetAside& aside : setAside_) {
    aside.due = Clock::now();
    aside.pause = backoff_.first;
  }
}

void OutcomeRecorder::CheckDrained(std::unique_lock<std::mutex>& guard) {
  if (!backlog_ || !setAside_.empty() || !queue_.empty()) return;
  backlog_ = false;
  if (!drained_) return;
  guard.unlock();
  try {
    drained_();
  } catch (const std::exception&) {
  }
  guard.lock();
}

void OutcomeRecorder::Report(const Outcome& outcome, bool delayed) {
  try {
    if (recorded_) recorded_(outcome, delayed);
  } catch (const std::exception&) {
  }
  if (!outcome.kept) return;
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (keptLeft_ > 0 && --keptLeft_ == 0) done = std::move(allKeptRecorded_);
  }
  try {
    if (done) done();
  } catch (const std::exception&) {
  }
}

OutcomeRecorder::Written OutcomeRecorder::Attempt(const Outcome& outcome, bool retry) {
  Written written = Written::kRefused;
  try {
    written = writer_(outcome, retry);
  } catch (const std::exception&) {
    // The writer reports its own failures; a throw counts as a refusal.
  }
  if (written == Written::kRecorded) Report(outcome, retry);
  return written;
}

void OutcomeRecorder::WriteFront(std::unique_lock<std::mutex>& guard) {
  const Outcome outcome = queue_.front();
  guard.unlock();
  const Written written = Attempt(outcome, false);
  guard.lock();
  queue_.pop_front();
  if (singles_ > 0) --singles_;
  Note(written);
  if (written == Written::kRecorded) {
    ++recordedCount_;
    if (failing_) Recovered();
    CheckDrained(guard);
    return;
  }
  failing_ = true;
  backlog_ = true;
  setAside_.push_back(
      {outcome, Clock::now() + backoff_.first, backoff_.first, recordedCount_, written == Written::kRefused});
}

void OutcomeRecorder::WriteSetAside(std::unique_lock<std::mutex>& guard, size_t index) {
  const Outcome outcome = setAside_[index].outcome;
  guard.unlock();
  const Written written = Attempt(outcome, true);
  guard.lock();
  // Only this thread changes the list, so the entry is still at `index`.
  Note(written);
  if (asideSingles_ > 0) --asideSingles_;
  SetAside& aside = setAside_[index];
  if (written == Written::kRecorded) {
    setAside_.erase(setAside_.begin() + static_cast<std::ptrdiff_t>(index));
    ++recordedCount_;
    // The database takes outcomes again: the others need not wait out their pauses.
    Recovered();
    CheckDrained(guard);
  } else {
    aside.refused = written == Written::kRefused;
    aside.pause = std::min(aside.pause * 2, backoff_.cap);
    aside.due = Clock::now() + aside.pause;
  }
}

bool OutcomeRecorder::CommitBatch(std::unique_lock<std::mutex>& guard, const std::vector<Outcome>& batch,
                                  bool delayed) {
  guard.unlock();
  bool written = false;
  try {
    written = batchWriter_(batch);
  } catch (const std::exception&) {
  }
  if (written) {
    for (const Outcome& outcome : batch) Report(outcome, delayed);
  }
  guard.lock();
  if (written) {
    Note(Written::kRecorded);
    recordedCount_ += batch.size();
  }
  return written;
}

bool OutcomeRecorder::WriteSetAsideBatch(std::unique_lock<std::mutex>& guard, Clock::time_point now) {
  // After a failed batch its outcomes are tried one by one, each with its own pause, as before.
  if (!batchWriter_ || asideSingles_ > 0) return false;
  std::vector<size_t> indexes;
  std::vector<Outcome> batch;
  for (size_t i = 0; i < setAside_.size() && batch.size() < kMaxBatch; ++i) {
    if (setAside_[i].due > now) continue;
    indexes.push_back(i);
    batch.push_back(setAside_[i].outcome);
  }
  if (batch.size() < 2) return false;
  if (!CommitBatch(guard, batch, true)) {
    asideSingles_ = batch.size();
    return false;
  }
  // Only this thread changes the list, so the entries are still where they were.
  for (auto i = indexes.rbegin(); i != indexes.rend(); ++i)
    setAside_.erase(setAside_.begin() + static_cast<std::ptrdiff_t>(*i));
  CheckDrained(guard);
  return true;
}

bool OutcomeRecorder::WriteBatch(std::unique_lock<std::mutex>& guard) {
  // After a failed batch its outcomes are written one by one, so that one the database refuses
  // cannot hold back the others.
  if (!batchWriter_ || singles_ > 0 || queue_.size() < 2) return false;
  std::vector<Outcome> batch(queue_.begin(), queue_.begin() + std::min(queue_.size(), kMaxBatch));
  if (!CommitBatch(guard, batch, false)) {
    singles_ = batch.size();
    return false;
  }
  if (failing_) Recovered();
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
  CheckDrained(guard);
  return true;
}

}  // namespace qvn
