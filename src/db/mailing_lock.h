// MailingLock: one active daemon per database. On PostgreSQL it is a session-level advisory lock,
// keyed by the database and the schema, held on a connection of its own outside the pool, so it
// ends with that connection (a killed daemon lets go at once). On SQLite it is an exclusive lock
// on a file beside the database file, which covers the daemons of one host.
// Owned and used by the mailing worker alone.
#pragma once

#include <memory>
#include <string>

#include "db/database.h"

namespace qvn::db {

class MailingLock {
 public:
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
  // Keeps the lock, or tries to take it when not held. A held PostgreSQL lock is checked on its
  // connection: a lost connection means a lost lock, taken again when possible. Never raises.
  State Hold();
  const std::string& Error() const { return error_; }

 private:
  State HoldPostgres();
  State HoldFile(const std::string& path);
  void Drop();

  const std::string server_, user_, password_, schema_;
  std::unique_ptr<Session> session_;  // PostgreSQL: the connection that holds the lock
  int fd_ = -1;                       // SQLite: the open lock file
  bool held_ = false;
  std::string error_;
};

}  // namespace qvn::db
