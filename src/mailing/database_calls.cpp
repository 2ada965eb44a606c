#include "mailing/database_calls.h"

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/journal.h"
#include "db/pool.h"

namespace qvn {
namespace {

std::unique_ptr<db::Query> NewQuery(db::Session* session) {
  std::unique_ptr<db::Query> query = db::GetOraQuery(session);
  if (!query) throw Error("Oracle Query object not available");
  return query;
}

constexpr const char* kSentSql = "begin qvn_utils.upd_status(:pWBC_ID); end;";
constexpr const char* kErrorSql = "begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;";

// The status procedure call of one outcome, ready to run: upd_status, or upd_error_mail with its code.
std::unique_ptr<db::Query> StatusCall(db::Session* session, const Outcome& outcome) {
  std::unique_ptr<db::Query> query = NewQuery(session);
  if (outcome.sent) {
    query->SetSQL(kSentSql);
  } else {
    query->SetSQL(kErrorSql);
    query->ParamByName("code_err").SetAsInteger(outcome.code);
  }
  query->ParamByName("pWBC_ID").SetAsInteger(outcome.id);
  return query;
}

// Runs `calls` on one pooled session and commits; a failure rolls back a transaction left open and
// is journaled unless `quiet`. A session whose statement failed is closed, not reused: its
// connection may be gone, and the next call then finds out by connecting.
OutcomeRecorder::Written RecordStatus(const std::function<void(db::Session*)>& calls, bool quiet) {
  db::SessionLease session;
  try {
    if (!session) throw Error("Oracle Session object not available");
    calls(session.get());
    session.get()->Commit();
    return OutcomeRecorder::Written::kRecorded;
  } catch (const std::exception& e) {
    if (session) {
      try {
        if (session.get()->InTransaction()) session.get()->Rollback();
      } catch (const std::exception& rollback) {
        if (!quiet) WriteJournal(std::string("Error. Set Send Mail Result: ") + rollback.what());
      }
    }
    if (!quiet) WriteJournal(std::string("Error. Set Send Mail Result: ") + e.what());
    if (!session) return OutcomeRecorder::Written::kUnreachable;
    session.Discard();
    return OutcomeRecorder::Written::kRefused;
  }
}

}  // namespace

std::string GenerateNewPassword() {
  db::SessionLease session;
  if (!session) {
    WriteJournal("Oracle Session object not available");
    return {};
  }
  try {
    std::unique_ptr<db::Query> query = NewQuery(session.get());
    query->SetSQL("begin :RESULT := qvn_utils.generate_new_password; end;");
    query->Prepare();
    db::Param& result = query->ParamByName("RESULT");
    result.SetDataType(db::ParamType::Text);
    result.SetSize(255);
    query->Execute();
    std::string password = result.AsString();
    // An empty password would lock the client out: treat it as the failure it is.
    if (password.empty()) throw Error("empty password");
    return password;
  } catch (const std::exception& e) {
    WriteJournal(std::string("Error in generating new password: ") + e.what());
    return {};
  }
}

bool UpdatePassLogin(int32_t loginId, const std::string& password) {
  db::SessionLease session;
  if (!session) {
    WriteJournal("Oracle Session object not available");
    return false;
  }
  try {
    std::unique_ptr<db::Query> query = NewQuery(session.get());
    query->SetSQL("begin qvn_utils.update_pass_login(:p_qvn_id, :p_qvn_password, :p_is_temp_password); end;");
    query->Prepare();
    query->ParamByName("p_qvn_id").SetAsInteger(loginId);
    query->ParamByName("p_qvn_password").SetAsString(password);
    query->ParamByName("p_is_temp_password").SetAsInteger(1);
    query->Execute();  // auto-commit
    return true;
  } catch (const std::exception& e) {
    WriteJournal(std::string("Error in changing login's password: ") + e.what());
    return false;
  }
}

OutcomeRecorder::Written RecordOutcome(const Outcome& outcome, bool retry) {
  return RecordStatus([&outcome](db::Session* session) { StatusCall(session, outcome)->Execute(); }, retry);
}

void ShrinkDatabaseLog() {
  if (db::SqliteFile(db::CurrentPoolSettings().Server).empty()) return;
  db::SessionLease session;
  if (!session) return;
  try {
    std::unique_ptr<db::Query> query = NewQuery(session.get());
    query->SetSQL("PRAGMA wal_checkpoint(TRUNCATE)");
    query->Open();
    query->Close();
  } catch (const std::exception& e) {
    WriteJournal(std::string("Error. Set Send Mail Result: ") + e.what());
  }
}

bool RecordOutcomes(const std::vector<Outcome>& outcomes) {
  return RecordStatus(
             [&outcomes](db::Session* session) {
               session->Begin();
               // The calls go out together: on PostgreSQL one round trip for every 64 of them.
               std::vector<std::unique_ptr<db::Query>> calls;
               std::vector<db::Query*> batch;
               for (const Outcome& outcome : outcomes) {
                 calls.push_back(StatusCall(session, outcome));
                 batch.push_back(calls.back().get());
               }
               db::ExecuteAll(*session, batch);
             },
             true) == OutcomeRecorder::Written::kRecorded;
}

}  // namespace qvn
