// The password and status calls against the reference package, their failure paths, and the two
// guards of the letter: no letter without a stored new password.
#include "mailing/database_calls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "mailing/deliveries.h"
#include "mailing/invitation.h"
#include "mailing/invitation_text.h"
#include "mailing/mail_login.h"
#include "mailing/outcome_recorder.h"
#include "mailing/templates.h"
#include "mailing_db.h"
#include "mailing_support.h"
#include "support/cp1251_text.h"
#include "support/wait.h"

namespace qvn {
namespace {

using test::Backend;

using test::W;

// Every test runs once for each backend that the instantiation at the end lists.
class DatabaseCallsTest : public ::testing::TestWithParam<Backend> {
 protected:
  Deliveries deliveries_{32, nullptr};
  void SetUp() override {
    QVN_REQUIRE_BACKEND(GetParam());
    db_ = std::make_unique<test::MailingDb>(GetParam());
    // Message strings and the three templates are global, so each test sets them before use and
    // TearDown empties the templates again.
    gMsg = BuiltInMessageStrings();
    HeaderText = test::Shared("Header\r\n");
    FooterText = test::Shared("Footer\r\n");
    InvalidFooterText = test::Shared("Invalid\r\n");
    // Client 1 has login 11 with the password "old" and one email row holding two addresses; the
    // tests that mail expect two letters from it.
    db_->Client(1, "Client", "2027-06-30 00:00:00");
    db_->Login(11, 1, "login", "old");
    db_->Email(1, "a@x.ru, b@y.ru");
  }
  void TearDown() override {
    db_.reset();
    HeaderText = FooterText = InvalidFooterText = test::Shared("");
  }

  // One outcome recorded on its own, as the recorder writes one that a batch could not take.
  static void Sent(int32_t id) { RecordOutcome({true, id, 0, ""}, false); }
  static void Failed(int32_t id, int32_t code) { RecordOutcome({false, id, code, ""}, false); }
  // The current pending rows, from the view itself.
  PendingLogins Snapshot() {
    // The table is created, filled from the view and positioned on its first row, so AsInteger
    // reads that row.
    PendingLogins table;
    table.Create();
    LoadPendingLogins(table);
    table.First();
    return table;
  }
  // Counts, for client ids 0 to 2 only, the rows without an error code and those with code 550,
  // listing only clients with any; one of each for client 1 gives "1:1/1 ". Client 99 and other
  // codes never appear.
  std::string Results() {
    std::string all;
    for (int id = 0; id < 3; ++id) {
      int sent = db_->Count("select count(*) as v from mail_results where code_err is null and client_id = " +
                            std::to_string(id));
      int failed = db_->Count("select count(*) as v from mail_results where code_err = 550 and client_id = " +
                              std::to_string(id));
      if (sent || failed) all += std::to_string(id) + ":" + std::to_string(sent) + "/" + std::to_string(failed) + " ";
    }
    return all;
  }

  test::TempDir dir_;
  test::JournalFile journal_{dir_};
  std::unique_ptr<test::MailingDb> db_;
};

TEST_P(DatabaseCallsTest, StatusCallsRecordTheOutcome) {
  Sent(1);
  EXPECT_TRUE(db_->Value("select invitation_sent_at as v from clients where client_id = 1"));
  Failed(1, 550);
  EXPECT_EQ(Results(), "1:1/1 ");
  // A status call that succeeds writes nothing to the journal.
  EXPECT_TRUE(journal_.Lines().empty());
  EXPECT_EQ(Snapshot().RecordCount(), 0u);  // the sent login left the view
}

TEST_P(DatabaseCallsTest, AFailingStatusCallIsJournaled) {
  // Each failing status call journals exactly one line, naming the procedure that raised.
  Sent(99);  // no such client: the procedure raises
  Failed(99, 550);
  std::vector<std::string> lines = journal_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Error. Set Send Mail Result: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("upd_status"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("upd_error_mail"), std::string::npos) << lines[1];
  // After the failures the same calls still reach the database.
  Sent(1);  // the session is still good
  EXPECT_EQ(Results(), "1:1/0 ");
}

TEST_P(DatabaseCallsTest, OutcomesInOneTransactionAreAllOrNone) {
  // The first batch is written whole; the second holds a valid outcome for client 1 beside one for
  // the missing client 99, and because it fails the valid one is not written either, so the counts
  // stay "1:1/1 ".
  EXPECT_TRUE(RecordOutcomes({{true, 1, 0, "a@x.ru"}, {false, 1, 550, "b@y.ru"}}));
  EXPECT_EQ(Results(), "1:1/1 ");
  EXPECT_FALSE(RecordOutcomes({{true, 1, 0, "a@x.ru"}, {true, 99, 0, "c@z.ru"}}));  // 99: no such client
  EXPECT_EQ(Results(), "1:1/1 ");
  EXPECT_TRUE(journal_.Lines().empty());  // the recorder reports it when it writes them one by one
}

TEST_P(DatabaseCallsTest, TheRecorderFallsBackToSingleOutcomesWhenABatchFails) {
  // A burst whose third outcome the database refuses until its client exists: the batch fails, the
  // outcomes are written one by one, the refused one waits aside while the others are recorded at
  // once, and goes in once it can; each exactly once, its failure journaled once.
  std::mutex lock;
  std::vector<int32_t> recorded;
  std::vector<int32_t> late;
  OutcomeRecorder recorder(RecordOutcome, RecordOutcomes,
                           [&](const Outcome& o, bool delayed) {
                             std::lock_guard<std::mutex> guard(lock);
                             recorded.push_back(o.id);
                             if (delayed) late.push_back(o.id);
                           },
                           {std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  auto count = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return recorded.size();
  };
  // Five failures, the third for client 2, which does not exist yet: four are written and one is
  // kept pending.
  const std::vector<int32_t> ids = {1, 1, 2, 1, 1};
  for (int32_t id : ids) recorder.Add({false, id, 550, "a@x.ru"});
  ASSERT_TRUE(test::WaitUntil([&] { return count() >= 4; }));
  EXPECT_EQ(recorder.Pending(), 1u);
  // Once client 2 exists the pending outcome can be written, which empties the recorder.
  db_->Client(2, "Second", "2027-06-30 00:00:00");
  ASSERT_TRUE(test::WaitUntil([&] { return recorder.Pending() == 0; }));
  // The refused outcome is recorded after the four others and is the only one reported as delayed.
  EXPECT_EQ(recorded, (std::vector<int32_t>{1, 1, 1, 1, 2}));
  EXPECT_EQ(late, std::vector<int32_t>{2});
  // However often it was retried, the refused outcome journals a single line.
  EXPECT_EQ(journal_.Lines().size(), 1u);
  EXPECT_EQ(Results(), "1:0/4 2:0/1 ");
  // Stopping with no wait returns nothing left over, since every outcome was written.
  EXPECT_TRUE(recorder.Stop(std::chrono::milliseconds(0)).empty());
}

TEST_P(DatabaseCallsTest, AFailingStatusCallRollsBackAnOpenTransaction) {
  // A session left with an open transaction: the status call that fails on it rolls it back.
  db::CloseIdleOraSessions();
  db::Session* session = db::GetOraSession();
  ASSERT_NE(session, nullptr);
  {
    // The query is destroyed at the end of this block, before the session goes back to the pool
    // with its transaction still open.
    session->Begin();
    std::unique_ptr<db::Query> query = db::GetOraQuery(session);
    query->SetSQL("insert into qvn_configs (param_name, param_val) values ('LEFT_OPEN', '1')");
    query->Execute();
  }
  ASSERT_TRUE(session->InTransaction());
  db::ReleaseOraSession(session);
  Sent(99);
  // The inserted row is gone, so the failing status call rolled the open transaction back rather
  // than committing it.
  EXPECT_EQ(db_->Count("select count(*) as v from qvn_configs where param_name = 'LEFT_OPEN'"), 0);
  session = db::GetOraSession();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->InTransaction());
  db::ReleaseOraSession(session);
  // Only the failing status call is journaled; the rollback adds no line of its own.
  EXPECT_EQ(journal_.Lines().size(), 1u);
}

TEST_P(DatabaseCallsTest, WithoutASessionEveryCallJournalsAndGoesOn) {
  db::CloseIdleOraSessions();
  // The pool is pointed at a file inside a folder that does not exist, so no session can be
  // opened.
  db::SetPoolSettings({.Server = "sqlite:" + dir_ / "missing/none.db"});
  // Without a session a new password comes back empty and storing one fails; each of the four
  // calls journals one line, the status calls with their own prefix.
  EXPECT_EQ(GenerateNewPassword(), "");
  EXPECT_FALSE(UpdatePassLogin(11, "new"));
  Sent(1);
  Failed(1, 550);
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{
                                  "Oracle Session object not available",
                                  "Oracle Session object not available",
                                  "Error. Set Send Mail Result: Oracle Session object not available",
                                  "Error. Set Send Mail Result: Oracle Session object not available",
                              }));
}

TEST_P(DatabaseCallsTest, PasswordIssueAndStore) {
  std::string password = GenerateNewPassword();
  // A generated password has 14 characters.
  EXPECT_EQ(password.size(), 14u);
  EXPECT_TRUE(UpdatePassLogin(11, password));
  EXPECT_EQ(db_->Value("select pass as v from logins where login_id = 11"), password);
  // A stored password is flagged as temporary.
  EXPECT_EQ(db_->Value("select is_temp_password as v from logins where login_id = 11"), "1");
  // Storing a password for a login that does not exist fails and journals one line.
  EXPECT_FALSE(UpdatePassLogin(99, "x"));
  std::vector<std::string> lines = journal_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error in changing login's password: ", 0), 0u) << lines[0];
}

TEST_P(DatabaseCallsTest, AdvPassSecurSendsOneNewPasswordToEveryAddress) {
  test::GatewayRecorder recorder;
  PendingLogins table = Snapshot();
  // With the third argument true, a new password is issued and stored before the letters are
  // built.
  MailLogin(table, 1, true, deliveries_);
  ASSERT_EQ(recorder.Count(), 2u);
  std::optional<std::string> password = db_->Value("select pass as v from logins where login_id = 11");
  ASSERT_TRUE(password);
  // One new password per login: the stored password replaced "old", and both addresses get that
  // same one.
  EXPECT_NE(*password, "old");
  const std::vector<std::string> body = {"Header", W(" Наименование клиента: Client "), W(" Ваш логин login "),
                                         W(" Пароль ") + *password, "Footer"};  // no block date line
  EXPECT_EQ(test::BodyLines(recorder.At(0).invitation()), body);
  EXPECT_EQ(test::BodyLines(recorder.At(1).invitation()), body);
}

TEST_P(DatabaseCallsTest, AdvPassSecurIssuesNothingForAClientWithoutLogin) {
  db_->Client(2, "Nologin");
  db_->Email(2, "n@x.ru");
  db_->Exec("delete from client_emails where client_id = 1");
  // The password function is made to return a marker; the final check that no password changed
  // shows it was never called for a client without a login.
  db_->PasswordFunctionAnswers("'SHOULD-NOT-BE-USED'");
  test::GatewayRecorder recorder;
  PendingLogins table = Snapshot();
  // Client 1's addresses were deleted, so client 2 is the only pending row.
  ASSERT_EQ(table.AsInteger("client_id"), 2);
  MailLogin(table, 1, true, deliveries_);
  ASSERT_EQ(recorder.Count(), 1u);
  // A client without a login gets its name and the invalid text between header and footer, and no
  // password line.
  EXPECT_EQ(test::BodyLines(recorder.At(0).invitation()),
            (std::vector<std::string>{"Header", W("Наименование клиента: Nologin"), "Invalid", "Footer"}));
  EXPECT_EQ(db_->Count("select count(*) as v from logins where pass <> 'old'"), 0);
}

TEST_P(DatabaseCallsTest, AnEmptyNewPasswordSendsNoLetter) {
  // An empty string and null are both treated as no password: no letter, the password stays "old",
  // and one journal line each.
  for (const char* answer : {"''", "null"}) {
    db_->PasswordFunctionAnswers(answer);
    test::GatewayRecorder recorder;
    PendingLogins table = Snapshot();
    MailLogin(table, -1, true, deliveries_);
    EXPECT_EQ(recorder.Count(), 0u) << answer;
    EXPECT_EQ(db_->Value("select pass as v from logins where login_id = 11"), "old") << answer;
  }
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"Error in generating new password: empty password",
                                                        "Error in generating new password: empty password"}));
}

TEST_P(DatabaseCallsTest, APasswordTheDatabaseDidNotStoreIsNotSent) {
  test::GatewayRecorder recorder;
  test::LoginRow row;
  // Login 99 does not exist, so the update fails and the letter is never handed to the gateway.
  row.login_id = 99;  // the update fails: no such login
  PendingLogins table = test::TableOf({row});
  MailLogin(table, -1, true, deliveries_);
  EXPECT_EQ(recorder.Count(), 0u);
  std::vector<std::string> lines = journal_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error in changing login's password: ", 0), 0u) << lines[0];
}

// Once a backlog is written, SQLite's write-ahead log, grown while the outcomes waited, is moved into
// the database and cut to nothing; other databases are left alone.
TEST_P(DatabaseCallsTest, ShrinkingTheLogEmptiesSqlitesWriteAheadLog) {
  // SqliteFile gives an empty path for a non-SQLite server, so the file size checks run only for
  // SQLite.
  const std::string file = db::SqliteFile(db::CurrentPoolSettings().Server);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(RecordOutcome({false, 1, 450, "a@x.ru"}, false), OutcomeRecorder::Written::kRecorded);
  if (!file.empty()) {
    EXPECT_GT(std::filesystem::file_size(file + "-wal"), 0u);
  }
  ShrinkDatabaseLog();
  if (!file.empty()) {
    EXPECT_EQ(std::filesystem::file_size(file + "-wal"), 0u);
  }
  EXPECT_TRUE(journal_.Lines().empty());
  // All fifty rows are still there after the log is emptied, so none were lost.
  EXPECT_EQ(db_->Count("select count(*) as v from mail_results where code_err = 450"), 50);
}

INSTANTIATE_TEST_SUITE_P(Db, DatabaseCallsTest, test::AllBackends(), test::BackendName);

}  // namespace
}  // namespace qvn
