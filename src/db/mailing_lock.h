// MailingLock: one active daemon per database. On PostgreSQL it is a session-level advisory lock,
// keyed by the database and the schema the daemon's sessions actually use, held on a connection of
// its own outside the pool, so it ends with that connection (a killed daemon lets go at once). On
// SQLite it is an exclusive lock on a file beside the database file, which covers the daemons of
// one host.
// A server's lock can be lost while the daemon runs (its connection ends), so a mailing worker asks
// StillHeld before every letter, and a daemon that takes the lock waits TakeoverWait before its
// first letter: by then a daemon that lost it has found out and starts no more letters.
// Owned and used by the mailing worker alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "db/database.h"

namespace qvn::db {

class MailingLock {
 public:
  // A held server lock is checked on its connection at most this often while letters go out.
  static constexpr std::chrono::milliseconds kWatchInterval{1000};
  // Beyond the watch interval, what a takeover allows for a slow check and scheduling.
  static constexpr std::chrono::milliseconds kTakeoverMargin{2000};

  // One way of holding the lock, per kind of database. Its methods raise qvn::Error when the
  // database cannot be asked.
  class Holder {
   public:
    virtual ~Holder() = default;
    // The database and schema the lock is keyed by: the ones the daemon's sessions use.
    virtual std::string SchemaInUse() = 0;
    // Tries to take the lock; true when this daemon holds it now.
    virtual bool Take() = 0;
    // Whether the lock taken before is still held; false once it is lost.
    virtual bool StillHeld() = 0;
    // Whether the lock can be lost while the daemon runs (a server's lock, with its connection).
    virtual bool CanBeLost() const = 0;
  };

  // The database the daemon mails from: the TNS text, the credentials and the current schema.
  MailingLock(std::string server, std::string user, std::string password, std::string schema);
  ~MailingLock();
  MailingLock(const MailingLock&) = delete;
  MailingLock& operator=(const MailingLock&) = delete;

  enum class State {
    Held,     // this daemon may mail
    Taken,    // another daemon holds the lock
    Unknown,  // the database cannot be reached; `Error()` says why
  };
  // Keeps the lock, or tries to take it when not held. A held server lock is checked on its
  // connection: a lost connection means a lost lock, taken again when possible. Never raises.
  State Hold();
  // While mailing: whether the lock held at the last Hold is held still, asking the database at
  // most once per kWatchInterval (the last answer stands until then). Once false, the lock is
  // let go and the next Hold tries to take it again. Never raises.
  bool StillHeld();
  // The wait between taking the lock and the first letter; zero for a lock that cannot be lost.
  std::chrono::milliseconds TakeoverWait() const;
  // Whether the last Hold took the lock afresh (rather than keeping it).
  bool JustTaken() const { return justTaken_; }
  const std::string& Error() const { return error_; }

 private:
  using Clock = std::chrono::steady_clock;
  void Drop();

  const std::string server_, user_, password_, schema_;
  std::unique_ptr<Holder> holder_;  // made by the first Hold; dropped with a lost lock
  bool held_ = false;
  bool justTaken_ = false;
  Clock::time_point confirmed_;  // when the last check that found the lock held was sent
  std::string error_;
};

}  // namespace qvn::db
