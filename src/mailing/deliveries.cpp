#include "mailing/deliveries.h"

#include <algorithm>
#include <atomic>

#include "base/journal.h"
#include "mailing/database_calls.h"
#include "mailing/mailing_status.h"
#include "mailing/outcome_spool.h"
#include "smtp/letter.h"

namespace qvn {
namespace {

constexpr std::chrono::milliseconds kStep{100};
// After an abort the sessions end at once; this only guards against one that does not.
constexpr std::chrono::seconds kAbortWait{5};

}  // namespace

Deliveries::State::State(OutcomeRecorder::Backoff backoff)
    : recorder(
          RecordOutcome, RecordOutcomes,
          [this](const Outcome& outcome, bool delayed) {
            inFlight.Release(outcome.id, outcome.address);
            ReportRecorded(outcome.sent);
            if (delayed) {
              WriteJournal("Delayed result recorded. ID: " + std::to_string(outcome.id) + " " + outcome.address);
            }
          },
          backoff, ShrinkDatabaseLog) {}

void Deliveries::State::SlotFreed() {
  {
    std::lock_guard<std::mutex> guard(lock);
    --running;
  }
  slotFreed.notify_all();
}

int Deliveries::State::Running() {
  std::lock_guard<std::mutex> guard(lock);
  return running;
}

bool Deliveries::State::WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> guard(lock);
    slotFreed.wait_for(guard, kStep);
  }
  return true;
}

Deliveries::Deliveries(int maxGateways, std::function<bool()> stopRequested)
    : Deliveries(maxGateways, std::move(stopRequested), OutcomeRecorder::Backoff{}) {}

Deliveries::Deliveries(int maxGateways, std::function<bool()> stopRequested, OutcomeRecorder::Backoff backoff)
    : maxGateways_(maxGateways), stopRequested_(std::move(stopRequested)), state_(std::make_shared<State>(backoff)) {}

Deliveries::~Deliveries() = default;

bool Deliveries::Claim(int32_t id, const std::string& address) {
  State& state = *state_;
  if (!state.inFlight.Claim(id, address)) return false;
  if (!TakeSlot()) {
    state.inFlight.Release(id, address);
    return false;
  }
  if (startCheck_ && !startCheck_()) {
    Unclaim(id, address);
    return false;
  }
  return true;
}

bool Deliveries::TakeSlot() {
  State& state = *state_;
  const size_t limit = static_cast<size_t>(std::max(maxGateways_, 0));
  bool paused = false;
  for (;;) {
    // Asked outside the slot lock: the recorder's lock is never taken under it.
    const size_t unwritable = state.recorder.Unwritable();
    if ((unwritable > limit) != paused) {
      paused = !paused;
      ReportPaused(paused ? unwritable : 0);
      WriteJournal(paused ? "New letters paused: " + std::to_string(unwritable) +
                                " results cannot be recorded in the database"
                          : std::string("New letters resumed: the database records results again"));
    }
    std::unique_lock<std::mutex> guard(state.lock);
    if (!paused && state.running < maxGateways_) {
      ++state.running;
      return true;
    }
    if (stopRequested_ && stopRequested_()) {
      guard.unlock();
      if (paused) ReportPaused(0);
      return false;
    }
    state.slotFreed.wait_for(guard, kStep);
  }
}

void Deliveries::Unclaim(int32_t id, const std::string& address) {
  state_->inFlight.Release(id, address);
  state_->SlotFreed();
}

int Deliveries::Running() const { return state_->Running(); }

void Deliveries::Wire(ISmtpGateway& gateway, int32_t id, const std::string& address) {
  // Set once the letter's outcome is with the recorder, which then frees the address itself.
  auto handedOver = std::make_shared<std::atomic<bool>>(false);
  auto hand = [state = state_, handedOver, id, address](const TLetter* letter, bool sent) {
    if (!letter) return;  // the session never reached the server: nothing to record
    handedOver->store(true);
    state->recorder.Add({sent, id, sent ? 0 : int32_t{letter->ErrorCode()}, address});
  };
  gateway.OnLetterSent = [hand](const TLetter* letter) { hand(letter, true); };
  gateway.OnLetterError = [hand](const TLetter* letter) { hand(letter, false); };
  gateway.OnFinished = [state = state_, handedOver, id, address] {
    if (!handedOver->load()) {
      state->inFlight.Release(id, address);
      ReportNotConnected();
    }
    state->SlotFreed();
  };
}

void Deliveries::Resume(const std::vector<Outcome>& outcomes, std::function<void()> allRecorded) {
  for (const Outcome& outcome : outcomes) state_->inFlight.Claim(outcome.id, outcome.address);
  state_->recorder.Resume(outcomes, std::move(allRecorded));
}

Deliveries::StopReport Deliveries::Stop(std::chrono::milliseconds grace, const std::function<void()>& abort) {
  State& state = *state_;
  StopReport report;
  report.waitedFor = state.Running();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  state.WaitFor([&state] { return state.Running() == 0 && state.recorder.Pending() == 0; }, deadline);
  report.aborted = state.Running();
  if (report.aborted > 0 && abort) {
    abort();
    state.WaitFor([&state] { return state.Running() == 0; }, std::chrono::steady_clock::now() + kAbortWait);
  }
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  std::vector<Outcome> unrecorded = state.recorder.Stop(left);
  report.spooled = KeepOutcomes(OutcomeSpoolPath(), unrecorded);
  return report;
}

}  // namespace qvn
