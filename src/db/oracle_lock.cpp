/*
 * Holds the mailing lock through DBMS_LOCK on its own Oracle session. The constructor switches the
 * schema, Take runs kRequestSql and maps its answer, and the destructor disconnects, which ends
 * the lock. Once DBMS_LOCK proves unusable, unguarded_ makes every later Take answer true without
 * querying.
 */
#include "db/oracle_lock.h"

#include "base/journal.h"

namespace qvn::db {

bool LacksDbmsLock(const std::string& error) {
  // Both texts must appear, so a PLS-00201 about some other identifier is rethrown by Take.
  return error.find("PLS-00201") != std::string::npos && error.find("DBMS_LOCK") != std::string::npos;
}

OracleLock::OracleLock(std::unique_ptr<Session> session, const std::string& schema) : session_(std::move(session)) {
  if (schema.empty()) return;
  Query use(*session_);
  use.SetSQL("alter session set current_schema=" + schema);
  use.Execute();
}

OracleLock::~OracleLock() {
  // A failing disconnect is swallowed so that the destructor never throws.
  try {
    session_->Disconnect();
  } catch (const std::exception&) {
  }
}

std::string OracleLock::SchemaInUse() {
  Query query(*session_);
  query.SetSQL("select sys_context('USERENV', 'CURRENT_SCHEMA') as held from dual");
  query.Open();
  return query.AsString("held");
}

bool OracleLock::Take() {
  if (unguarded_) return true;
  Query request(*session_);
  request.SetSQL(kRequestSql);
  // R is the output that receives REQUEST's answer.
  request.ParamByName("R").SetSize(10);
  try {
    request.Execute();
  } catch (const DbError& e) {
    if (!LacksDbmsLock(e.what())) throw;
    unguarded_ = true;
    WriteJournal(std::string("Mailing lock: the database user may not execute DBMS_LOCK, so nothing keeps a second "
                             "daemon from mailing the same clients; mailing all the same. Grant EXECUTE ON "
                             "SYS.DBMS_LOCK to the user. ") +
                 e.what());
    return true;
  }
  const std::string answer = request.ParamByName("R").AsString();
  if (answer == "0" || answer == "4") return true;
  if (answer == "1") return false;
  // Any other answer is raised rather than being read as held or free.
  throw DbError("DBMS_LOCK.REQUEST answered " + answer + " for the mailing lock");
}

}  // namespace qvn::db
