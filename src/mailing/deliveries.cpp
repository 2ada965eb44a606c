#include "mailing/deliveries.h"

#include <atomic>
#include <memory>
#include <thread>

#include "base/journal.h"
#include "mailing/database_calls.h"
#include "mailing/outcome_spool.h"
#include "smtp/letter.h"

namespace qvn {
namespace {

constexpr std::chrono::milliseconds kStep{100};
// After an abort the sessions end at once; this only guards against one that does not.
constexpr std::chrono::seconds kAbortWait{5};

void Recorded(InFlightLetters& inFlight, const Outcome& outcome, bool delayed) {
  inFlight.Release(outcome.id, outcome.address);
  if (delayed) WriteJournal("Delayed result recorded. ID: " + std::to_string(outcome.id) + " " + outcome.address);
}

}  // namespace

Deliveries::Deliveries(int maxGateways, std::function<bool()> stopRequested)
    : Deliveries(maxGateways, std::move(stopRequested), OutcomeRecorder::Backoff{}) {}

Deliveries::Deliveries(int maxGateways, std::function<bool()> stopRequested, OutcomeRecorder::Backoff backoff)
    : maxGateways_(maxGateways),
      stopRequested_(std::move(stopRequested)),
      recorder_(
          RecordOutcome, [this](const Outcome& o, bool delayed) { Recorded(inFlight_, o, delayed); }, backoff) {}

Deliveries::~Deliveries() = default;

bool Deliveries::Claim(int32_t id, const std::string& address) {
  if (!inFlight_.Claim(id, address)) return false;
  std::unique_lock<std::mutex> guard(lock_);
  while (running_ >= maxGateways_) {
    if (stopRequested_ && stopRequested_()) {
      guard.unlock();
      inFlight_.Release(id, address);
      return false;
    }
    slotFreed_.wait_for(guard, kStep);
  }
  ++running_;
  return true;
}

void Deliveries::Unclaim(int32_t id, const std::string& address) {
  inFlight_.Release(id, address);
  SlotFreed();
}

void Deliveries::SlotFreed() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    --running_;
  }
  slotFreed_.notify_all();
}

int Deliveries::Running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

void Deliveries::Wire(ISmtpGateway& gateway, int32_t id, const std::string& address) {
  // Set once the letter's outcome is with the recorder, which then frees the address itself.
  auto handedOver = std::make_shared<std::atomic<bool>>(false);
  auto hand = [this, handedOver, id, address](const TLetter* letter, bool sent) {
    if (!letter) return;  // the session never reached the server: nothing to record
    handedOver->store(true);
    recorder_.Add({sent, id, sent ? 0 : int32_t{letter->ErrorCode()}, address});
  };
  gateway.OnLetterSent = [hand](const TLetter* letter) { hand(letter, true); };
  gateway.OnLetterError = [hand](const TLetter* letter) { hand(letter, false); };
  gateway.OnFinished = [this, handedOver, id, address] {
    if (!handedOver->load()) inFlight_.Release(id, address);
    SlotFreed();
  };
}

void Deliveries::Resume(const std::vector<Outcome>& outcomes) {
  for (const Outcome& outcome : outcomes) {
    inFlight_.Claim(outcome.id, outcome.address);
    recorder_.Add(outcome);
  }
}

bool Deliveries::WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> guard(lock_);
    slotFreed_.wait_for(guard, kStep);
  }
  return true;
}

Deliveries::StopReport Deliveries::Stop(std::chrono::milliseconds grace, const std::function<void()>& abort) {
  StopReport report;
  report.waitedFor = Running();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  WaitFor([this] { return Running() == 0 && recorder_.Pending() == 0; }, deadline);
  report.aborted = Running();
  if (report.aborted > 0 && abort) {
    abort();
    WaitFor([this] { return Running() == 0; }, std::chrono::steady_clock::now() + kAbortWait);
  }
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  std::vector<Outcome> unrecorded = recorder_.Stop(left);
  report.spooled = unrecorded.size();
  SpoolOutcomes(OutcomeSpoolPath(), unrecorded);
  return report;
}

}  // namespace qvn
