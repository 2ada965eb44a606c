#include "mailing/qvn_thread.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/journal.h"
#include "base/settings.h"
#include "base/text.h"
#include "db/mailing_lock.h"
#include "db/pool.h"
#include "mailing/deliveries.h"
#include "mailing/gateway_factory.h"
#include "mailing/mail_login.h"
#include "mailing/mailing_status.h"
#include "mailing/outcome_spool.h"
#include "mailing/worker_config.h"

namespace qvn {
namespace {

constexpr std::chrono::milliseconds kStep{100};

std::chrono::milliseconds Seconds(uint32_t n) { return std::chrono::milliseconds(int64_t{n} * 1000); }

// A duration in whole seconds, rounded up, as the worker's waits count.
uint32_t WholeSeconds(std::chrono::milliseconds duration) {
  return static_cast<uint32_t>((duration.count() + 999) / 1000);
}

// Outcomes a stop could not record go to the recorder before the first poll; their addresses
// count as on their way until then.
void ResumeSpooledOutcomes(Deliveries& deliveries) {
  const std::string path = OutcomeSpoolPath();
  try {
    std::vector<Outcome> outcomes = LoadSpooledOutcomes(path);
    if (outcomes.empty()) return;
    WriteJournal("Recording " + std::to_string(outcomes.size()) + " results kept by the last stop");
    // The file stays until the database has committed them all; a stop that comes first replaces it.
    deliveries.Resume(outcomes, [path] { RemoveSpool(path); });
  } catch (const std::exception& e) {
    WriteJournal(std::string("Error. QVN Thread: ") + e.what());
  }
}

// True while this daemon may mail; a daemon standing by, or a lock that cannot be checked, says
// so once until the state changes.
bool HoldMailingLock(db::MailingLock& lock, bool& standingBy, std::string& lastError) {
  switch (lock.Hold()) {
    case db::MailingLock::State::Held:
      if (standingBy) WriteJournal("Taking over: no other daemon is mailing from this database");
      standingBy = false;
      lastError.clear();
      return true;
    case db::MailingLock::State::Taken:
      if (!standingBy) WriteJournal("Standing by: another daemon is mailing from this database");
      standingBy = true;
      return false;
    case db::MailingLock::State::Unknown:
      if (lock.Error() != lastError) WriteJournal("Error. QVN Thread: " + lock.Error());
      lastError = lock.Error();
      return false;
  }
  return false;
}

// The stop: a grace for the letters in flight, then whatever is unrecorded goes to the spool file.
void StopDeliveries(Deliveries& deliveries) {
  try {
    Deliveries::StopReport report = deliveries.Stop(std::chrono::seconds(gSettings.StopGrace), [] { AbortGateways(); });
    WriteJournal("Stopping: " + std::to_string(report.waitedFor) + " letters were in flight, " +
                 std::to_string(report.aborted) + " sessions aborted, " + std::to_string(report.spooled) +
                 " results kept for the next start");
  } catch (const std::exception& e) {
    WriteJournal(std::string("Error. QVN Thread: ") + e.what());
  }
}

}  // namespace

TQVNThread::TQVNThread() : TQVNThread(SystemWorkerClock()) {}

TQVNThread::TQVNThread(std::shared_ptr<WorkerClock> clock) : clock_(std::move(clock)) {
  try {
    thread_ = std::thread([this] { Execute(); });
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

TQVNThread::~TQVNThread() {
  Terminate();
  WaitFor();
}

void TQVNThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

bool TQVNThread::Waiting(std::chrono::milliseconds reference, uint32_t delay) const {
  return ElapsedSeconds(clock_->Now(), reference) < delay;
}

void TQVNThread::Execute() {
  try {
    Run();
  } catch (...) {
    WriteJournal("Fatal error");
  }
}

bool TQVNThread::Wait(std::chrono::milliseconds reference, uint32_t delay) {
  while (Waiting(reference, delay)) {
    if (Terminated()) return false;
    if (deliveries_) deliveries_->StartWaiting();
    clock_->Sleep(kStep);
  }
  return !Terminated();
}

std::optional<Configuration> TQVNThread::AwaitConfiguration(uint32_t idleDelay) {
  // A database that is not there yet (at boot, before its server is up) is waited for.
  std::optional<Configuration> config;
  for (bool failed = false; !(config = ReadConfiguration());) {
    if (!failed) WriteJournal("Oracle Session object not available");
    failed = true;
    if (!Wait(clock_->Now(), idleDelay)) return std::nullopt;
    if ((config = ReadConfiguration())) {
      WriteJournal("Database available again");
      break;
    }
  }
  return config;
}

void TQVNThread::Run() {
  WriteJournal("Execute");
  // The settings as they are now; a running worker does not see later changes.
  const uint32_t idleDelay = static_cast<uint32_t>(gSettings.IdleDelay);
  const uint32_t betweenMailDelay = static_cast<uint32_t>(gSettings.IdleBetweenMailDelay);
  const int32_t debug = gSettings.Debug;
  CreatePendingLogins(logins_);
  WriteJournal("clients load");
  const std::optional<Configuration> config = AwaitConfiguration(idleDelay);
  if (!config) return;

  const db::PoolSettings database = db::CurrentPoolSettings();
  db::MailingLock lock(database.Server, database.User, database.Password, database.CurrentSchema);
  bool standingBy = false;
  std::string lockError;
  Deliveries deliveries(gSettings.MaxGateways, [this] { return Terminated(); });
  deliveries.SetLettersPerSession(gSettings.LettersPerSession);
  deliveries_ = &deliveries;
  // Every letter asks first whether the lock is still held: a daemon that lost it starts none.
  bool lockLost = false;
  deliveries.SetStartCheck([&lock, &lockLost] { return lock.StillHeld() || !(lockLost = true); });
  ResumeSpooledOutcomes(deliveries);

  std::chrono::milliseconds reference = clock_->Now() + Seconds(idleDelay);
  while (!Terminated()) {
    try {
      if (Waiting(reference, idleDelay)) {
        deliveries.StartWaiting();
        clock_->Sleep(kStep);
        continue;
      }
      if (debug == 1) WriteJournal("start");
      if (!HoldMailingLock(lock, standingBy, lockError)) {
        reference = clock_->Now();
        continue;
      }
      // A daemon that has just lost the lock may start letters until its next check finds out.
      if (lock.JustTaken() && !Wait(clock_->Now(), WholeSeconds(lock.TakeoverWait()))) continue;
      // Letters recorded from here on are left out of this batch even where the view still lists them.
      deliveries.InFlight().BeginPoll();
      LoadPendingLogins(logins_);
      // The batch paces its letters, then the idle delay runs from its last one.
      ReportPoll(logins_.RecordCount(),
                 std::chrono::seconds(uint64_t{idleDelay} + uint64_t{betweenMailDelay} * logins_.RecordCount()));
      if (logins_.RecordCount() == 0) {
        reference = clock_->Now();
        continue;
      }
      WriteJournal("found new login: " + std::to_string(logins_.RecordCount()));
      logins_.First();
      reference = clock_->Now() + Seconds(betweenMailDelay);
      // A stop, or a lost lock, is seen between letters: no new letter starts after it.
      while (!logins_.Eof() && !lockLost && Wait(reference, betweenMailDelay)) {
        MailLogin(logins_, config->blockDescribeMode, config->advPassSecur, deliveries);
        reference = clock_->Now();
        logins_.Next();
      }
      if (lockLost) {
        // The letters on their way finish and are recorded; the next poll asks for the lock again.
        WriteJournal("Lock lost: standing by");
        standingBy = true;
        lockLost = false;
        reference = clock_->Now();
      }
    } catch (const std::exception& e) {
      WriteJournal(std::string("Error. QVN Thread: ") + e.what());
      reference = clock_->Now();
    }
  }
  deliveries_ = nullptr;
  StopDeliveries(deliveries);
}

}  // namespace qvn
