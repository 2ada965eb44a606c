/*
 * Runs prepared letters through at most maxGateways SMTP gateway sessions at once. Claim reserves
 * an id and address in inFlight and waits until a running or waiting place is free, Send queues
 * the letter, and StartWaiting opens sessions while slots remain. A running session can take
 * further queued letters and give them back. Each result goes to the recorder, whose callback
 * releases the claim once the database has it. The State sits behind a shared_ptr because the
 * gateway callbacks capture it and may run after Deliveries is gone.
 */
#include "mailing/deliveries.h"

#include <algorithm>
#include <atomic>

#include "base/journal.h"
#include "mailing/database_calls.h"
#include "mailing/gateway_factory.h"
#include "mailing/invitation_letter.h"
#include "mailing/mailing_status.h"
#include "mailing/outcome_spool.h"
#include "smtp/letter.h"

namespace qvn {
namespace {

// Poll interval of every wait here, so a stop request or deadline is seen within 100 ms even
// without a notification.
constexpr std::chrono::milliseconds kStep{100};
// After an abort the sessions end at once; this only guards against one that does not.
constexpr std::chrono::seconds kAbortWait{5};

}  // namespace

// The recorder is a member of State, so capturing this cannot outlive it. A claim stays taken
// until its result is recorded, which keeps the same letter from being claimed again meanwhile.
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

// Notified after the lock is dropped; this wakes AwaitTurn and Stop's waits.
void Deliveries::State::SlotFreed() {
  {
    std::lock_guard<std::mutex> guard(lock);
    --running;
  }
  changed.notify_all();
}

int Deliveries::State::Running() {
  std::lock_guard<std::mutex> guard(lock);
  return running;
}

// done is called without the lock held, because Stop's predicates call Running, which takes it.
// Returns false once the deadline passes.
bool Deliveries::State::WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, kStep);
  }
  return true;
}

// Empty when held, stopped or drained; the gateway then ends its session. With maxGateways 8 the
// mark is 4, so taking the letter that leaves 4 wakes waiters.
std::optional<PreparedLetter> Deliveries::State::TakeWaiting() {
  std::optional<PreparedLetter> next;
  bool refill = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (held || stopped || waiting.empty()) return std::nullopt;
    next = std::move(waiting.front());
    waiting.pop_front();
    refill = waiting.size() <= refillMark;
  }
  // The worker refills the queue in a burst once it is down to the mark: woken for every taken letter,
  // it would add one letter and sleep again, a thread switch per letter.
  if (refill) changed.notify_all();
  return next;
}

// Put at the front so it goes next; after a stop nobody will send it, so its claim is released
// instead.
void Deliveries::State::GiveBack(PreparedLetter letter) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!stopped) {
      waiting.push_front(std::move(letter));
      return;
    }
  }
  inFlight.Release(letter.claim.id, letter.claim.address);
}

// Swapped out under the lock and released after it, so no claim is released while the lock is
// held.
void Deliveries::State::DropWaiting() {
  std::deque<PreparedLetter> dropped;
  {
    std::lock_guard<std::mutex> guard(lock);
    dropped.swap(waiting);
  }
  for (const PreparedLetter& letter : dropped) inFlight.Release(letter.claim.id, letter.claim.address);
}

// Runs once per letter; a letter with neither a result nor a give-back is reported as not
// connected and its claim released.
void Deliveries::State::Settle(SessionLetter& current) {
  if (current.settled) return;
  current.settled = true;
  inFlight.Release(current.claim.id, current.claim.address);
  ReportNotConnected();
}

Deliveries::Deliveries(int maxGateways, std::function<bool()> stopRequested)
    : Deliveries(maxGateways, std::move(stopRequested), OutcomeRecorder::Backoff{}) {}

Deliveries::Deliveries(int maxGateways, std::function<bool()> stopRequested, OutcomeRecorder::Backoff backoff)
    : maxGateways_(maxGateways), stopRequested_(std::move(stopRequested)), state_(std::make_shared<State>(backoff)) {
  // Example: 5 gateways give a mark of 2; a negative count gives 0.
  state_->refillMark = static_cast<size_t>(std::max(maxGateways_, 0)) / 2;
}

Deliveries::~Deliveries() = default;

// False for a pair already in flight, a stop while waiting for a turn, or a failed start check;
// every false path after the claim releases it again.
bool Deliveries::Claim(int32_t id, const std::string& address) {
  State& state = *state_;
  if (!state.inFlight.Claim(id, address)) return false;
  if (!AwaitTurn()) {
    state.inFlight.Release(id, address);
    return false;
  }
  if (startCheck_ && !startCheck_()) {
    Hold(true);
    state.inFlight.Release(id, address);
    state.DropWaiting();  // a daemon that lost the lock sends nothing more: they are the next holder's
    return false;
  }
  // Reopens a queue held by a pause or an earlier failed start check.
  Hold(false);
  return true;
}

bool Deliveries::AwaitTurn() {
  State& state = *state_;
  const size_t limit = static_cast<size_t>(std::max(maxGateways_, 0));
  // The letters a connection can take over from the queue; without reuse none waits.
  const size_t places = limit + (lettersPerSession_ > 1 ? limit : 0);
  bool paused = false;
  for (;;) {
    StartWaiting();
    // Asked outside the slot lock: the recorder's lock is never taken under it.
    const size_t unwritable = state.recorder.Unwritable();
    // Acts only on a crossing, so the pause and resume are journaled once each. With limit 4, five
    // unwritable results pause new letters.
    if ((unwritable > limit) != paused) {
      paused = !paused;
      if (paused) Hold(true);
      ReportPaused(paused ? unwritable : 0);
      WriteJournal(paused ? "New letters paused: " + std::to_string(unwritable) +
                                " results cannot be recorded in the database"
                          : std::string("New letters resumed: the database records results again"));
    }
    std::unique_lock<std::mutex> guard(state.lock);
    // running is clamped at zero before the unsigned sum.
    if (!paused && static_cast<size_t>(std::max(state.running, 0)) + state.waiting.size() < places) return true;
    if (stopRequested_ && stopRequested_()) {
      guard.unlock();
      if (paused) ReportPaused(0);
      return false;
    }
    state.changed.wait_for(guard, kStep);
  }
}

void Deliveries::Hold(bool held) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->held = held;
}

void Deliveries::Unclaim(int32_t id, const std::string& address) { state_->inFlight.Release(id, address); }

// If held or all slots are busy the letter stays queued for a session's TakeNextLetter or a later
// StartWaiting.
void Deliveries::Send(PreparedLetter letter) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->waiting.push_back(std::move(letter));
  }
  StartWaiting();
}

void Deliveries::StartWaiting() {
  State& state = *state_;
  for (;;) {
    PreparedLetter next;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      // The slot is counted under the same lock as the check, so concurrent callers never start
      // more than maxGateways sessions; the session itself starts outside the lock.
      if (state.held || state.stopped || state.waiting.empty() || state.running >= maxGateways_) return;
      next = std::move(state.waiting.front());
      state.waiting.pop_front();
      ++state.running;
    }
    StartSession(std::move(next));
  }
}

void Deliveries::StartSession(PreparedLetter letter) {
  // Copied before the letter is moved; the failure path still needs it. The caller already counted
  // the slot, so the catch frees it.
  const LetterClaim claim = letter.claim;
  try {
    std::unique_ptr<ISmtpGateway> gateway = CreateGateway();
    ConfigureGateway(*gateway);
    gateway->SetLettersPerSession(lettersPerSession_);
    Wire(*gateway, claim);  // before AddLetter: the letter's lines go to the OnLog it sets
    gateway->AddLetter(std::move(letter.letter));
    gateway->Start();
    // On an exception before this line, the unique_ptr deletes the gateway instead.
    gateway.release();  // the running gateway frees itself
  } catch (...) {
    WriteJournal("Error sending mail. ID: " + claim.description);
    state_->inFlight.Release(claim.id, claim.address);
    state_->SlotFreed();
  }
}

int Deliveries::Running() const { return state_->Running(); }

void Deliveries::Wire(ISmtpGateway& gateway, const LetterClaim& first) {
  // Each letter of the session reports to its own claim; the session's lines go to the current one.
  auto current = std::make_shared<SessionLetter>(SessionLetter{first});
  gateway.OnLog = [current](const std::string& text, bool flag) {
    if (current->claim.log) current->claim.log(text, flag);
  };
  auto hand = [state = state_, current](const TLetter* letter, bool sent) {
    if (!letter) return;  // the session never reached the server: nothing to record
    current->settled = true;
    // Code 0 for a sent letter; the claim is released by the recorder's callback, not here.
    state->recorder.Add({sent, current->claim.id, sent ? 0 : int32_t{letter->ErrorCode()}, current->claim.address});
  };
  gateway.OnLetterSent = [hand](const TLetter* letter) { hand(letter, true); };
  gateway.OnLetterError = [hand](const TLetter* letter) { hand(letter, false); };
  gateway.TakeNextLetter = [state = state_, current]() -> std::unique_ptr<TLetter> {
    std::optional<PreparedLetter> next = state->TakeWaiting();
    if (!next) return nullptr;
    // Closes the previous letter first; if it already had a result, Settle does nothing.
    state->Settle(*current);
    *current = SessionLetter{std::move(next->claim)};
    return std::move(next->letter);
  };
  gateway.GiveBackLetter = [state = state_, current](std::unique_ptr<TLetter> letter) {
    // Marked settled so OnFinished does not release the claim the queued letter still carries.
    current->settled = true;
    state->GiveBack(PreparedLetter{std::move(letter), current->claim});
  };
  gateway.OnFinished = [state = state_, current] {
    state->Settle(*current);
    state->SlotFreed();
  };
}

void Deliveries::Resume(const std::vector<Outcome>& outcomes, std::function<void()> allRecorded) {
  // Claims the outcomes' pairs so those letters are not sent again while their results are
  // written; the recorder releases them as it records.
  for (const Outcome& outcome : outcomes) state_->inFlight.Claim(outcome.id, outcome.address);
  state_->recorder.Resume(outcomes, std::move(allRecorded));
}

// Marking stopped first keeps StartWaiting, TakeWaiting and GiveBack from refilling the queue that
// DropWaiting then empties. The grace covers both running sessions and pending results; only
// sessions still running are aborted.
Deliveries::StopReport Deliveries::Stop(std::chrono::milliseconds grace, const std::function<void()>& abort) {
  State& state = *state_;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.stopped = true;
  }
  state.DropWaiting();
  StopReport report;
  report.waitedFor = state.Running();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  state.WaitFor([&state] { return state.Running() == 0 && state.recorder.Pending() == 0; }, deadline);
  report.aborted = state.Running();
  if (report.aborted > 0 && abort) {
    abort();
    state.WaitFor([&state] { return state.Running() == 0; }, std::chrono::steady_clock::now() + kAbortWait);
  }
  // Zero when the abort wait ran past the deadline.
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  // What the recorder could not write in the remaining time goes to the spool file; spooled holds
  // what KeepOutcomes returns.
  std::vector<Outcome> unrecorded = state.recorder.Stop(left);
  report.spooled = KeepOutcomes(OutcomeSpoolPath(), unrecorded);
  return report;
}

}  // namespace qvn
