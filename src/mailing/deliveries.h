// Deliveries: the letters between the worker and the database. It starts the SMTP sessions and bounds
// how many run at once (MaxGateways), holds new letters back while more than MaxGateways outcomes
// cannot be recorded, keeps the in-flight set that stops a poll from mailing an address twice, and
// takes each outcome from its session into the recorder, so the session can go on at once. With
// connection reuse (more than one letter per session) a letter that finds every session busy waits
// in a short queue, and a session that has delivered a letter takes the next one from there. At a
// stop it gives the waiting letters back, gives the sessions running a grace, aborts what is left,
// and keeps every unrecorded outcome in the spool file for the next start.
// Owned by the worker, which alone calls its methods; the sessions reach it through their callbacks.
// One lock guards the session count and the queue; the in-flight set and the recorder have their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mailing/in_flight.h"
#include "mailing/outcome_recorder.h"
#include "smtp/gateway_interface.h"

namespace qvn {

// What a claimed letter carries beside itself: whose it is and where its journal lines go.
struct LetterClaim {
  int32_t id = 0;
  std::string address;
  std::string description;        // the login's, for the line of a session that cannot be started
  ISmtpGateway::LogCallback log;  // the letter's journal lines, and its session's while it is under way
};

// A letter built for a claimed address, on its way to a session.
struct PreparedLetter {
  std::unique_ptr<TLetter> letter;
  LetterClaim claim;
};

class Deliveries {
 public:
  // `stopRequested` is asked on the worker thread while a letter waits for its turn.
  Deliveries(int maxGateways, std::function<bool()> stopRequested);
  Deliveries(int maxGateways, std::function<bool()> stopRequested, OutcomeRecorder::Backoff backoff);
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  InFlightLetters& InFlight() { return state_->inFlight; }

  // Asked once a letter has its turn, just before it is sent: false keeps it from going (the
  // worker's lock is lost), and gives the waiting letters back. Set before the first Claim.
  void SetStartCheck(std::function<bool()> check) { startCheck_ = std::move(check); }
  // The letters one connection may carry (1 to 1000; 1, the default: a session for each letter).
  // Above 1, up to MaxGateways letters may wait for a session. Set before the first Claim.
  void SetLettersPerSession(int letters) { lettersPerSession_ = letters; }

  // Claims the address and waits for its turn: a session slot, or with connection reuse room in
  // the queue. It waits while the sessions (and the queue) are full, or the outcomes the recorder
  // cannot write outnumber the slots (the database is down or refusing: new letters would only pile
  // up more). False, with nothing claimed, when the address is on its way already, a stop came
  // first, or the start check said no.
  bool Claim(int32_t id, const std::string& address);
  // Gives back the claim of a letter that never reached Send.
  void Unclaim(int32_t id, const std::string& address);
  // Sends a claimed letter: a new session while a slot is free, else it waits in the queue. A
  // session that cannot be started is journaled ("Error sending mail. ID: ") and its claim given
  // back.
  void Send(PreparedLetter letter);
  // Starts sessions for the waiting letters while slots are free: the worker calls it as it waits,
  // so letters no session took go out once sessions end. Never raises.
  void StartWaiting();

  // Records outcomes that came without a letter (kept from an earlier run, or an address refused
  // before any session); their addresses count as on their way until then. `allRecorded`, when
  // given, runs once every kept one is recorded.
  void Resume(const std::vector<Outcome>& outcomes, std::function<void()> allRecorded);
  size_t Unrecorded() const { return state_->recorder.Pending(); }
  int Running() const;

  struct StopReport {
    int waitedFor = 0;   // sessions running when the stop came
    int aborted = 0;     // of those, still running when the grace ran out
    size_t spooled = 0;  // outcomes kept for the next start
  };
  // The stop: gives the waiting letters back (neither sent nor failed: the next start mails them),
  // waits up to `grace` for the sessions to end and their outcomes to be recorded, has `abort` end
  // the sessions still running, and spools what is unrecorded (an outcome that cannot be kept is
  // journaled and counts as not spooled).
  StopReport Stop(std::chrono::milliseconds grace, const std::function<void()>& abort);

 private:
  // One session's current letter as its callbacks see it: set on the worker before the session
  // starts, then touched on the session's thread alone.
  struct SessionLetter {
    LetterClaim claim;
    bool settled = false;  // its outcome went to the recorder, or the letter went back to the queue
  };

  // What the sessions' callbacks reach, shared with them: a session that outlives the stop's waits
  // (one an abort did not end) still finds it.
  struct State {
    explicit State(OutcomeRecorder::Backoff backoff);
    void SlotFreed();
    int Running();
    // Waits until `done` or the deadline, checking every 100 ms.
    bool WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
    // The next waiting letter for a session that has delivered one; none while letters are held back.
    std::optional<PreparedLetter> TakeWaiting();
    // A letter a session could not begin: first in the queue again, or after the stop given back.
    void GiveBack(PreparedLetter letter);
    // Gives every waiting letter back: neither sent nor failed, its address free for the next poll.
    void DropWaiting();
    // The session is done with its current letter: one that got no outcome and did not go back (its
    // session never reached the server, or was aborted) frees its address for the next poll.
    void Settle(SessionLetter& current);

    InFlightLetters inFlight;
    std::mutex lock;
    std::condition_variable changed;     // a slot freed, or the queue down to refillMark
    int running = 0;                     // sessions; guarded by lock
    std::deque<PreparedLetter> waiting;  // guarded by lock
    bool held = false;                   // no waiting letter goes out (paused, lock lost); guarded by lock
    bool stopped = false;                // the stop has begun; guarded by lock
    std::size_t refillMark = 0;          // queue length at which a taken letter wakes the worker; set once
    OutcomeRecorder recorder;            // last: its thread calls back into the members above
  };

  // Waits until a letter may be claimed; false when a stop came first.
  bool AwaitTurn();
  void Hold(bool held);
  // Starts a session for a letter that has its slot; on failure journals and frees the slot.
  void StartSession(PreparedLetter letter);
  // Wires a session's callbacks: its lines and outcomes to its current letter's claim, the letters
  // it takes and gives back to the queue, and its end to its slot.
  void Wire(ISmtpGateway& gateway, const LetterClaim& first);

  const int maxGateways_;
  int lettersPerSession_ = 1;
  const std::function<bool()> stopRequested_;
  std::function<bool()> startCheck_;
  const std::shared_ptr<State> state_;
};

}  // namespace qvn
