// The one-active-daemon lock on Oracle: a named lock of DBMS_LOCK, made from the schema the
// session uses, requested exclusive on the lock's own session and never released on commit, so it
// ends with that session as PostgreSQL's advisory lock does. A user who may not execute DBMS_LOCK
// gets no lock: the daemon then mails unguarded and says so once.
// No Oracle server can be had where this is built: the PL/SQL below follows Oracle's documentation
// of DBMS_LOCK (ALLOCATE_UNIQUE commits, so it runs only here; REQUEST answers 0 granted, 1 held by
// another session, 4 already held by this one) and has run only as text in the tests.
// Owned and used by the mailing lock alone, on its one thread.
#pragma once

#include <string>

#include "db/database.h"

namespace qvn::db {

class OracleLock {
 public:
  // The statement that takes (or confirms) the lock; its result R is DBMS_LOCK.REQUEST's answer.
  static constexpr const char* kRequestSql =
      "declare h varchar2(128); begin "
      "dbms_lock.allocate_unique('qvnmd:' || sys_context('USERENV', 'CURRENT_SCHEMA'), h); "
      ":R := dbms_lock.request(h, dbms_lock.x_mode, 0, false); end;";

  // `session` is connected to Oracle and switched to the schema in use; it must outlive this.
  explicit OracleLock(Session& session) : session_(session) {}

  // True when this session holds the lock (or none can be taken: see Unguarded), false when
  // another session holds it. Raises DbError when the database cannot be asked.
  bool Take();
  // The lock is held as long as the session: asking again answers "already yours" (4).
  bool StillHeld() { return Take(); }
  // The user may not execute DBMS_LOCK: nothing keeps a second daemon out.
  bool Unguarded() const { return unguarded_; }
  const std::string& Why() const { return why_; }

 private:
  Session& session_;
  bool unguarded_ = false;
  std::string why_;
};

// Whether an Oracle error text says that DBMS_LOCK may not be used (PLS-00201: not declared, the
// package not granted; ORA-06550 leads such a compile error).
bool LacksDbmsLock(const std::string& error);

}  // namespace qvn::db
