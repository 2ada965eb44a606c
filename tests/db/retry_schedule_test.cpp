// The reference schemas' retry schedule, driven through the daemon's own status texts and read
// back from the view it polls: a failed client waits out a doubling backoff instead of being mailed
// at every poll, ten refusals in a row give it up until an operator resets it, transient failures
// never do. Time moves by ageing the stored failure time, never by waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "support/cp1251_text.h"
#include "support/test_db.h"

namespace qvn::db::test {
using namespace ::qvn::test;  // the shared test helpers
namespace {

const char* const kUpdStatus = "begin qvn_utils.upd_status(:pWBC_ID); end;";
const char* const kUpdErrorMail = "begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;";
const char* const kReset = "begin qvn_utils.reset_mail_retry(:pWBC_ID); end;";

// The backoff after the 1st, 2nd, ... failed attempt in a row, in seconds.
const std::vector<int> kBackoff = {60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 30720, 61440, 86400, 86400, 86400};
constexpr int kDay = 86400;

void Call(Session& session, const char* sql, int client, std::optional<int> code = std::nullopt) {
  Query q(session);
  q.SetSQL(sql);
  q.Prepare();
  q.ParamByName("pWBC_ID").SetAsInteger(client);
  if (code) q.ParamByName("code_err").SetAsInteger(*code);
  q.Execute();
  session.Commit();
}

class RetryScheduleTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QVN_REQUIRE_BACKEND(GetParam());
    db_ = std::make_unique<TestDb>(GetParam(), true);  // the demo clients 1001 to 1005; 1003 has two addresses
    session_.SetServer(db_->server());
    session_.Connect();
    Run("alter session set current_schema=QVN");
  }

  void Run(const std::string& sql) {
    Query q(session_);
    q.SetSQL(sql);
    q.Execute();
  }
  void Sent(int client) { Call(session_, kUpdStatus, client); }
  void Failed(int client, int code) { Call(session_, kUpdErrorMail, client, code); }
  void Reset(int client) { Call(session_, kReset, client); }

  bool Listed(int client) {
    Query q(session_);
    q.SetSQL("select client_id from v_qvn_logins_for_mail");
    q.Open();
    for (; !q.Eof(); q.Next())
      if (q.AsInteger("client_id") == client) return true;
    return false;
  }
  // Moves the client's last failure the given number of seconds into the past.
  void Age(int client, int seconds) {
    const std::string by = std::to_string(seconds) + " seconds";
    Run((db_->pg() ? "update clients set mail_failed_at = mail_failed_at - interval '" + by + "'"
                   : "update clients set mail_failed_at = datetime(mail_failed_at, '-" + by + "')") +
        " where client_id = " + std::to_string(client));
  }
  // One column of the client's row as text; "null" for a null.
  std::string Column(int client, const std::string& column) {
    Query q(session_);
    q.SetSQL("select " + column + " from clients where client_id = " + std::to_string(client));
    q.Open();
    return q.IsNull(column) ? "null" : q.AsString(column);
  }

  // One failed attempt whose backoff is checked from both sides: still waiting 30 seconds before
  // its end, listed again a second after it.
  void FailAndWaitOut(int client, int code, int backoff) {
    ASSERT_TRUE(Listed(client));
    Failed(client, code);
    EXPECT_FALSE(Listed(client)) << "listed at once after failure " << Column(client, "mail_failures");
    Age(client, backoff - 30);
    EXPECT_FALSE(Listed(client)) << "backoff shorter than " << backoff << " s";
    Age(client, 31);
    EXPECT_TRUE(Listed(client)) << "backoff longer than " << backoff << " s";
  }
  // Failed attempts of one code, each followed by a day and a half: the backoff is over by then
  // unless the client was given up.
  void FailEachDay(int client, int code, int times) {
    for (int i = 0; i < times; ++i) {
      Failed(client, code);
      Age(client, kDay + kDay / 2);
    }
  }

  std::unique_ptr<TestDb> db_;
  Session session_;
};

TEST_P(RetryScheduleTest, ARefusedClientWaitsOutADoublingBackoffAndIsGivenUpAfterTenRefusals) {
  for (int i = 0; i < 9; ++i) FailAndWaitOut(1002, 550, kBackoff[i]);
  ASSERT_TRUE(Listed(1002));
  Failed(1002, 550);  // the tenth refusal in a row
  Age(1002, 7 * kDay);
  EXPECT_FALSE(Listed(1002)) << "given up: listed only after an operator's reset";
  EXPECT_EQ(Column(1002, "mail_refusals"), "10");
  const std::set<int> others = {1001, 1003, 1004, 1005};
  for (int other : others) EXPECT_TRUE(Listed(other)) << other;
  // The results are all kept.
  Query q(session_);
  q.SetSQL("select count(*) as n from mail_results where client_id = 1002 and code_err = 550");
  q.Open();
  EXPECT_EQ(q.AsInteger("n"), 10);
}

TEST_P(RetryScheduleTest, TransientFailuresBackOffUpToADayAndNeverGiveUp) {
  // More failures than the refusals that give a client up; the backoff stops growing at a day.
  for (size_t i = 0; i < kBackoff.size(); ++i) FailAndWaitOut(1002, i % 2 ? 421 : 10061, kBackoff[i]);
  EXPECT_EQ(Column(1002, "mail_failures"), std::to_string(kBackoff.size()));
  EXPECT_EQ(Column(1002, "mail_refusals"), "0");
}

TEST_P(RetryScheduleTest, OnlyCodes500To599AreRefusalsThatGiveUp) {
  const std::vector<std::pair<int, bool>> codes = {
      {500, true},  {550, true},  {554, true},    {599, true},    {400, false},   {421, false},   {450, false},
      {499, false}, {426, false}, {10004, false}, {10060, false}, {10061, false}, {11001, false}, {20600, false}};
  for (const auto& [code, refusal] : codes) {
    Reset(1002);
    FailEachDay(1002, code, 10);
    EXPECT_EQ(Listed(1002), !refusal) << code;
  }
}

TEST_P(RetryScheduleTest, RefusalsCountOnlyInARow) {
  FailEachDay(1002, 550, 9);
  FailEachDay(1002, 421, 1);  // a transient failure breaks the run
  FailEachDay(1002, 554, 9);
  EXPECT_TRUE(Listed(1002));
  FailEachDay(1002, 554, 1);
  EXPECT_FALSE(Listed(1002));
}

TEST_P(RetryScheduleTest, TheLettersOfOneAttemptCountOnce) {
  // 1003 has two addresses: every poll that lists it sends two letters and gets two results.
  Failed(1003, 550);
  Failed(1003, 550);
  EXPECT_EQ(Column(1003, "mail_failures"), "1");
  EXPECT_EQ(Column(1003, "mail_refusals"), "1");
  Age(1003, 61);
  EXPECT_TRUE(Listed(1003)) << "the second letter's result doubled the backoff";

  // An attempt refused at one address but failing transiently at the other is no refusal, in
  // either order.
  Failed(1003, 550);
  Failed(1003, 451);
  EXPECT_EQ(Column(1003, "mail_refusals"), "0");
  Age(1003, kDay);
  Failed(1003, 451);
  Failed(1003, 550);
  EXPECT_EQ(Column(1003, "mail_refusals"), "0");
  EXPECT_EQ(Column(1003, "mail_failures"), "3");
}

TEST_P(RetryScheduleTest, ASentLetterClearsTheFailures) {
  FailEachDay(1002, 550, 3);
  Failed(1002, 550);
  Sent(1002);
  EXPECT_EQ(Column(1002, "mail_failures"), "0");
  EXPECT_EQ(Column(1002, "mail_refusals"), "0");
  EXPECT_EQ(Column(1002, "mail_failed_at"), "null");
  // Invited again by an operator: listed at once, with no backoff left over.
  Run("update clients set invitation_sent_at = null where client_id = 1002");
  EXPECT_TRUE(Listed(1002));

  // The other address of a client already mailed fails later: nothing to retry.
  Sent(1003);
  Failed(1003, 550);
  EXPECT_EQ(Column(1003, "mail_failures"), "0");
  EXPECT_FALSE(Listed(1003));
}

TEST_P(RetryScheduleTest, AnOperatorResetListsAGivenUpClientAgain) {
  FailEachDay(1002, 550, 10);
  FailEachDay(1005, 550, 10);
  ASSERT_FALSE(Listed(1002));
  ASSERT_FALSE(Listed(1005));
  Reset(1002);                                                     // the procedure
  Run("update clients set mail_failures = 0, mail_refusals = 0, "  // the documented UPDATE
      "mail_failed_at = null where client_id = 1005");
  EXPECT_TRUE(Listed(1002));
  EXPECT_TRUE(Listed(1005));
  // The schedule starts over: the next failure waits a minute and counts as the first refusal.
  FailAndWaitOut(1002, 550, kBackoff[0]);
  EXPECT_EQ(Column(1002, "mail_refusals"), "1");
  EXPECT_THROW(Reset(42), DbError);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RetryScheduleTest, AllBackends(), BackendName);

// Two letters of one attempt report at the same moment from two gateways, each on a connection of
// its own: the second call waits for the first one's row lock and then sees its update.
TEST(RetryScheduleConcurrency, TwoResultsAtOnceOnPostgreSQLCountOnce) {
  QVN_REQUIRE_PG();
  TestDb db(Backend::PostgreSQL, true);
  Session first, second;
  for (Session* s : {&first, &second}) {
    s->SetServer(db.server());
    s->Connect();
  }
  Query begin(first);
  begin.SetSQL("begin");
  begin.Execute();
  {
    Query q(first);
    q.SetSQL(kUpdErrorMail);
    q.ParamByName("code_err").SetAsInteger(550);
    q.ParamByName("pWBC_ID").SetAsInteger(1003);
    q.Execute();  // holds the client's row until the commit
  }
  std::future<void> late = std::async(std::launch::async, [&] { Call(second, kUpdErrorMail, 1003, 550); });
  const std::string waiting =
      "select count(*) from pg_stat_activity where datname = '" + db.name() + "' and wait_event_type = 'Lock'";
  bool blocked = false;
  for (int i = 0; i < 600 && !blocked; ++i) {
    blocked = PgAdmin(SharedPg(), waiting) == "1";
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  first.Commit();
  late.get();
  ASSERT_TRUE(blocked) << "the second call never waited for the first";
  EXPECT_EQ(
      PgAdmin(db.server(), "select mail_failures || '/' || mail_refusals from qvn.clients where client_id = 1003"),
      "1/1");
  EXPECT_EQ(PgAdmin(db.server(), "select count(*) from qvn.mail_results where client_id = 1003"), "2");
}

}  // namespace
}  // namespace qvn::db::test
