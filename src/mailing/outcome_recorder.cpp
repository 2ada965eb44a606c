#include "mailing/outcome_recorder.h"

#include <algorithm>
#include <exception>

namespace qvn {

OutcomeRecorder::OutcomeRecorder(Writer writer, BatchWriter batchWriter, Recorded recorded, Backoff backoff)
    : writer_(std::move(writer)),
      batchWriter_(std::move(batchWriter)),
      recorded_(std::move(recorded)),
      backoff_(backoff),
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

size_t OutcomeRecorder::Pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

std::vector<Outcome> OutcomeRecorder::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    deadline_ = std::chrono::steady_clock::now() + grace;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Outcome> left(queue_.begin(), queue_.end());
  queue_.clear();
  return left;
}

void OutcomeRecorder::Run() {
  std::chrono::milliseconds pause = backoff_.first;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() || (stopping_ && std::chrono::steady_clock::now() >= deadline_)) return;
    if (queue_.size() == 1 && batchWriter_ && !frontFailed_ && singles_ == 0 && !stopping_) {
      // A lone outcome is usually the first of a burst: gathering the next ones for a moment saves
      // a commit and a disk flush for each.
      wake_.wait_for(guard, kGatherTime, [this] { return stopping_ || queue_.size() >= kMaxBatch; });
    }
    if (WriteBatch(guard)) continue;
    const Outcome outcome = queue_.front();
    const bool retry = frontFailed_;
    guard.unlock();
    bool written = false;
    try {
      written = writer_(outcome, retry);
    } catch (const std::exception&) {
      written = false;  // the writer reports its own failures; a throw counts as one
    }
    if (written) {
      try {
        if (recorded_) recorded_(outcome, retry);
      } catch (const std::exception&) {
      }
      pause = backoff_.first;
      guard.lock();
      queue_.pop_front();
      frontFailed_ = false;
      if (singles_ > 0) --singles_;
      continue;
    }
    guard.lock();
    frontFailed_ = true;
    // Wait before the next attempt, but no longer than a stop allows.
    auto until = std::chrono::steady_clock::now() + pause;
    pause = std::min(pause * 2, backoff_.cap);
    for (;;) {
      const auto wakeAt = stopping_ ? std::min(until, deadline_) : until;
      if (std::chrono::steady_clock::now() >= wakeAt) break;
      wake_.wait_until(guard, wakeAt);
    }
  }
}

bool OutcomeRecorder::WriteBatch(std::unique_lock<std::mutex>& guard) {
  // A front that failed is retried alone, with its pause; so are the outcomes of a batch that
  // failed, so that one the database refuses cannot hold back the others.
  if (!batchWriter_ || frontFailed_ || singles_ > 0 || queue_.size() < 2) return false;
  std::vector<Outcome> batch(queue_.begin(), queue_.begin() + std::min(queue_.size(), kMaxBatch));
  guard.unlock();
  bool written = false;
  try {
    written = batchWriter_(batch);
  } catch (const std::exception&) {
  }
  if (written) {
    for (const Outcome& outcome : batch) {
      try {
        if (recorded_) recorded_(outcome, false);
      } catch (const std::exception&) {
      }
    }
  }
  guard.lock();
  if (!written) {
    singles_ = batch.size();
    return false;
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
  return true;
}

}  // namespace qvn
