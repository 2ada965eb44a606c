// The one-active-daemon lock on Oracle: a named lock of DBMS_LOCK, made from the schema the
// lock's session uses, requested exclusive on that session alone and never released on commit, so
// it ends with the session as PostgreSQL's advisory lock does. A user who may not execute
// DBMS_LOCK gets no lock: the daemon then mails unguarded and the journal says so once.
// No Oracle server can be had where this is built: the PL/SQL below follows Oracle's documentation
// of DBMS_LOCK (ALLOCATE_UNIQUE commits, so it runs only on this session; REQUEST answers 0
// granted, 1 held by another session, 4 already held by this one) and has run only as text in the
// tests. Owned and used by the mailing lock alone, on its one thread.
#pragma once

#include <memory>
#include <string>

#include "db/database.h"
#include "db/mailing_lock.h"

namespace qvn::db {

class OracleLock : public MailingLock::Holder {
 public:
  // The statement that takes (or confirms) the lock; its result R is DBMS_LOCK.REQUEST's answer.
  static constexpr const char* kRequestSql =
      "declare h varchar2(128); begin "
      "dbms_lock.allocate_unique('qvnmd:' || sys_context('USERENV', 'CURRENT_SCHEMA'), h); "
      ":R := dbms_lock.request(h, dbms_lock.x_mode, 0, false); end;";

  // `session` is connected to Oracle; it is switched to `schema` (none when empty) as the pool's
  // sessions are, and kept for as long as the lock.
  OracleLock(std::unique_ptr<Session> session, const std::string& schema);
  ~OracleLock() override;

  std::string SchemaInUse() override;
  // False when another session holds the lock; true when this one does, or when none can be taken
  // (the user may not execute DBMS_LOCK).
  bool Take() override;
  // Asking again answers "already yours" (4) as long as the session lives.
  bool StillHeld() override { return Take(); }
  bool CanBeLost() const override { return !unguarded_; }

 private:
  std::unique_ptr<Session> session_;
  bool unguarded_ = false;
};

// Whether an Oracle error text says that DBMS_LOCK may not be used (PLS-00201: the package is not
// declared for the user, that is, not granted).
bool LacksDbmsLock(const std::string& error);

}  // namespace qvn::db
