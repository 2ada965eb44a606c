// Deliveries: the letters between the worker and the database. It bounds the gateways running at
// once (MaxGateways), holds new letters back while more than MaxGateways outcomes cannot be
// recorded, keeps the in-flight set that stops a poll from mailing an address twice, and takes
// each outcome from its gateway into the recorder, so the gateway can QUIT at once. At a stop
// it gives the letters in flight a grace, aborts what is left, and keeps every unrecorded outcome
// in the spool file for the next start.
// Owned by the worker; its methods are safe from the worker and the session threads (one lock for
// the slot count; the in-flight set and the recorder have their own).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mailing/in_flight.h"
#include "mailing/outcome_recorder.h"
#include "smtp/gateway_interface.h"

namespace qvn {

class Deliveries {
 public:
  // `stopRequested` is asked while a letter waits for a free slot.
  Deliveries(int maxGateways, std::function<bool()> stopRequested);
  Deliveries(int maxGateways, std::function<bool()> stopRequested, OutcomeRecorder::Backoff backoff);
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  InFlightLetters& InFlight() { return state_->inFlight; }

  // Asked on the claiming thread once a letter has its slot, just before it starts: false keeps it
  // from starting (the worker's lock is lost). Set before the first Claim.
  void SetStartCheck(std::function<bool()> check) { startCheck_ = std::move(check); }

  // Claims the address and a gateway slot, waiting for the slot while the gateways are all busy or
  // the outcomes the recorder cannot write outnumber the slots (the database is down or refusing:
  // new letters would only pile up more). False, with nothing claimed, when the address is on its
  // way already, a stop came first, or the start check said no.
  bool Claim(int32_t id, const std::string& address);
  // Gives back what Claim took, for a letter that never reached a gateway.
  void Unclaim(int32_t id, const std::string& address);
  // Wires the started-to-be gateway of a claimed letter: its outcome goes to the recorder, and its
  // end frees the slot (and the address, when no outcome came).
  void Wire(ISmtpGateway& gateway, int32_t id, const std::string& address);

  // Records outcomes that came without a letter (kept from an earlier run, or an address refused
  // before any session); their addresses count as on their way until then. `allRecorded`, when
  // given, runs once every kept one is recorded.
  void Resume(const std::vector<Outcome>& outcomes, std::function<void()> allRecorded);
  size_t Unrecorded() const { return state_->recorder.Pending(); }
  int Running() const;

  struct StopReport {
    int waitedFor = 0;   // gateways running when the stop came
    int aborted = 0;     // of those, still running when the grace ran out
    size_t spooled = 0;  // outcomes kept for the next start
  };
  // The stop: waits up to `grace` for the gateways to end and their outcomes to be recorded, has
  // `abort` end the sessions still running, and spools what is unrecorded (an outcome that cannot be
  // kept is journaled and counts as not spooled).
  StopReport Stop(std::chrono::milliseconds grace, const std::function<void()>& abort);

 private:
  // What the gateways' callbacks reach, shared with them: a gateway that outlives the stop's waits
  // (one an abort did not end) still finds it.
  struct State {
    explicit State(OutcomeRecorder::Backoff backoff);
    void SlotFreed();
    int Running();
    // Waits until `done` or the deadline, checking every 100 ms.
    bool WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

    InFlightLetters inFlight;
    std::mutex lock;
    std::condition_variable slotFreed;
    int running = 0;           // guarded by lock
    OutcomeRecorder recorder;  // last: its thread calls back into the members above
  };

  // Waits for a free slot and takes it; false when a stop came first.
  bool TakeSlot();

  const int maxGateways_;
  const std::function<bool()> stopRequested_;
  std::function<bool()> startCheck_;
  const std::shared_ptr<State> state_;
};

}  // namespace qvn
