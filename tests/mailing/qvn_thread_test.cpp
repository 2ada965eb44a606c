// The worker's run on a simulated clock: pacing of polls and letters, the stop rule, the "start"
// lines, the configuration switches and the error rules, against a SQLite reference database.
#include "mailing/qvn_thread.h"

#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <limits>

#include "base/cp1251.h"
#include "base/strings.h"
#include "fake_clock.h"
#include "mailing/templates.h"
#include "mailing_db.h"
#include "mailing_support.h"

namespace qvn {
namespace {

using std::chrono::milliseconds;
using test::At;
using test::Backend;
using test::FakeClock;

// Fixture for one worker run: each test gets its own temp dir, journal file, SQLite mailing
// database, fake clock and gateway recorder. Start builds the worker on the shared clock, and
// TearDown stops it before the globals are reset.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The message strings and templates are process globals, so each test sets them again rather
    // than relying on an earlier test's values.
    gMsg = BuiltInMessageStrings();
    HeaderText = test::Shared("Header\r\n");
    FooterText = test::Shared("Footer\r\n");
    InvalidFooterText = test::Shared("Invalid\r\n");
    // With both delays at 10 s, polls fall at 0, 10, 20 s and so on, and letters of one batch go
    // out 10 s apart; the At() times in the tests below assume these values.
    gSettings.IdleDelay = 10;
    gSettings.IdleBetweenMailDelay = 10;
    // Debug 1 makes every poll journal a "start" line, which is how these tests count polls.
    gSettings.Debug = 1;
  }
  void TearDown() override {
    // The worker is stopped before the templates are emptied, so it never runs while the globals
    // change under it.
    Stop();
    HeaderText = FooterText = InvalidFooterText = test::Shared("");
  }

  // Client ids run 1..count, login ids 101..100+count, each with an email c<id>@x.ru, so
  // Clients(3) makes three mailable rows ordered by id.
  void Clients(int count) {
    for (int id = 1; id <= count; ++id) {
      db_.Client(id, "Client " + std::to_string(id), "2027-06-30 00:00:00");
      db_.Login(100 + id, id, "login" + std::to_string(id), "pass" + std::to_string(id));
      db_.Email(id, "c" + std::to_string(id) + "@x.ru");
    }
  }
  void Start() { worker_ = std::make_unique<TQVNThread>(clock_); }
  // Release wakes a worker blocked in a fake sleep so it can see Terminate; without it WaitFor
  // could wait forever. After reset a second call returns at once.
  void Stop() {
    if (!worker_) return;
    worker_->Terminate();
    clock_->Release();
    worker_->WaitFor();
    worker_.reset();
  }
  // Whether the run ends by itself within the test's patience.
  bool EndsByItself() {
    // WaitFor runs on another thread so a worker that never ends fails the test after 30 real
    // seconds.
    auto done = std::async(std::launch::async, [this] { worker_->WaitFor(); });
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

  test::TempDir dir_;
  test::JournalFile journal_{dir_};
  test::MailingDb db_{Backend::SQLite};
  // A test may replace clock_ before Start; the recorder's lambda reads clock_ at each call, so it
  // uses whichever clock is current.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  test::GatewayRecorder recorder_{[this] { return clock_->Peek(); }};
  std::unique_ptr<TQVNThread> worker_;
};

// With no clients every poll is empty: the first at 0 s follows "Execute" and "clients load", and
// the polls at 0, 10, 20 and 30 s give four "start" lines by 39.9 s, with nothing handed to the
// gateway.
TEST_F(WorkerTest, EmptyViewIsPolledEveryIdleDelayTheFirstTimeAtOnce) {
  Start();
  ASSERT_TRUE(clock_->RunUntil(At(0)));
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"Execute", "clients load", "start"}));
  ASSERT_TRUE(clock_->RunUntil(At(9.9)));
  EXPECT_EQ(journal_.Count("start"), 1u);
  ASSERT_TRUE(clock_->RunUntil(At(10)));
  EXPECT_EQ(journal_.Count("start"), 2u);
  ASSERT_TRUE(clock_->RunUntil(At(39.9)));
  EXPECT_EQ(journal_.Count("start"), 4u);
  EXPECT_EQ(recorder_.Count(), 0u);
}

TEST_F(WorkerTest, FirstPollComesAfterAboutTwiceTheDelayWhenTheClockMovedOn) {
  // With moved=true the first poll comes between 19.9 s and 20.1 s instead of at 0 s.
  clock_ = std::make_shared<FakeClock>(/*moved=*/true);
  Start();
  ASSERT_TRUE(clock_->RunUntil(At(19.9)));
  EXPECT_EQ(journal_.Count("start"), 0u);
  ASSERT_TRUE(clock_->RunUntil(At(20.1)));
  EXPECT_EQ(journal_.Count("start"), 1u);
}

TEST_F(WorkerTest, WithoutDebugThereAreNoStartLines) {
  // The single client is found at each poll (0, 10, 20 and 30 s), so "found new login: 1" appears
  // four times while no "start" line does.
  gSettings.Debug = 0;
  Clients(1);
  Start();
  ASSERT_TRUE(clock_->RunUntil(At(30)));
  EXPECT_EQ(journal_.Count("start"), 0u);
  EXPECT_EQ(journal_.Count("found new login: 1"), 4u);
}

TEST_F(WorkerTest, LettersOfABatchComeIdleBetweenMailDelayApart) {
  // IdleDelay 30 separates the batch's pacing from the polling: five letters at 0..40 s, then the
  // next poll 30 s after the fifth letter, at 70 s.
  gSettings.IdleDelay = 30;
  Clients(5);
  Start();
  ASSERT_TRUE(clock_->RunUntil(At(69.9)));
  EXPECT_EQ(recorder_.StartTimes(), (std::vector<milliseconds>{At(0), At(10), At(20), At(30), At(40)}));
  EXPECT_EQ(journal_.Count("found new login: 5"), 1u);
  EXPECT_EQ(journal_.Count("start"), 1u);
  // Letters go out in client id order.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(recorder_.At(i).invitation().Id(), static_cast<int32_t>(i + 1));
  // The letters were only handed over, so the view still lists them: the next poll IdleDelay
  // after the fifth letter mails them again.
  ASSERT_TRUE(clock_->RunUntil(At(70)));
  EXPECT_EQ(journal_.Count("start"), 2u);
  // The poll at 70 s mails client 1 again as the sixth letter.
  EXPECT_EQ(recorder_.Count(), 6u);
}

TEST_F(WorkerTest, AStopDuringABatchIsSeenBeforeTheNextLetter) {
  Clients(10);
  Start();
  // Letters went out at 0 and 10 s; the third is due at 20 s.
  ASSERT_TRUE(clock_->RunUntil(At(15)));  // in the pacing wait before the third letter
  ASSERT_EQ(recorder_.Count(), 2u);
  worker_->Terminate();
  // Releases the pacing sleep so the stop is seen before a third letter is handed over.
  clock_->Release();
  ASSERT_TRUE(EndsByItself());
  EXPECT_EQ(recorder_.Count(), 2u);
  EXPECT_EQ(journal_.Count("start"), 1u);  // no poll after the stop
  EXPECT_EQ(journal_.Lines().back(),
            "Stopping: 0 letters were in flight, 0 sessions aborted, 0 results kept for the next start");
}

TEST_F(WorkerTest, ADatabaseUnreachableAtStartIsWaitedFor) {
  Clients(1);
  // Idle pooled sessions are closed so the next session is opened with the settings set below.
  db::CloseIdleOraSessions();
  const db::PoolSettings reachable = db::CurrentPoolSettings();
  // A file in a directory that does not exist, so no session can be opened.
  db::SetPoolSettings({.Server = "sqlite:" + dir_ / "missing/none.db"});
  Start();
  ASSERT_TRUE(clock_->RunUntil(At(35)));  // tried at 0, 10, 20 and 30 s
  // The unavailable line is journaled once, not for each of the four tries.
  EXPECT_EQ(journal_.Lines(),
            (std::vector<std::string>{"Execute", "clients load", "Oracle Session object not available"}));
  db::SetPoolSettings(reachable);  // the worker is blocked in its sleep
  // By 60 s a retry has opened a session on the restored settings, journaled the recovery once and
  // mailed.
  ASSERT_TRUE(clock_->RunUntil(At(60)));
  EXPECT_EQ(journal_.Count("Database available again"), 1u);
  EXPECT_GE(recorder_.Count(), 1u);  // mailing started without a restart
}

TEST_F(WorkerTest, AnErrorEndsThePassAndTheNextPollComesIdleDelayLater) {
  Start();
  // The first poll is done; the worker now sleeps until 10 s.
  ASSERT_TRUE(clock_->RunUntil(At(0)));
  const db::PoolSettings reachable = db::CurrentPoolSettings();
  db::CloseIdleOraSessions();
  db::SetPoolSettings({.Server = "sqlite:" + dir_ / "missing/none.db"});  // the worker is blocked in its sleep
  ASSERT_TRUE(clock_->RunUntil(At(10)));
  // The failed poll at 10 s is journaled with the "Error. QVN Thread: " prefix and the run goes
  // on.
  EXPECT_EQ(journal_.Count("Error. QVN Thread: Oracle Session object not available"), 1u);
  db::SetPoolSettings(reachable);
  // An exception carrying a message is journaled like a database error; the worker keeps polling.
  clock_->ThrowOnNextSleep(std::make_exception_ptr(Error("clock trouble")));
  ASSERT_TRUE(clock_->RunUntil(At(19.9)));
  EXPECT_EQ(journal_.Count("Error. QVN Thread: clock trouble"), 1u);
  EXPECT_EQ(journal_.Count("start"), 2u);
  ASSERT_TRUE(clock_->RunUntil(At(30)));
  // Polling resumed after the two errors, and the restored settings keep the database error from
  // repeating.
  EXPECT_EQ(journal_.Count("start"), 3u);
  EXPECT_EQ(journal_.Count("Error. QVN Thread: Oracle Session object not available"), 1u);
}

TEST_F(WorkerTest, AnErrorWithoutAMessageIsFatal) {
  Start();
  ASSERT_TRUE(clock_->RunUntil(At(0)));
  // An int carries no message, so the run ends and journals "Fatal error".
  clock_->ThrowOnNextSleep(std::make_exception_ptr(42));
  clock_->Release();
  ASSERT_TRUE(EndsByItself());
  EXPECT_EQ(journal_.Lines().back(), "Fatal error");
}

TEST_F(WorkerTest, RowsReadBeforeTheViewFailedAreMailed) {
  // Ten rows whose fourth client_id is abs(-9223372036854775804 - 4) = abs(-9223372036854775808),
  // which overflows a 64-bit integer, so reading the view fails on row 4 after rows 1 to 3 were
  // read.
  db_.PendingView(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 10) "
      "select case when i = 4 then abs(-9223372036854775804 - i) else i end as client_id, 0 as emitent_number, "
      "0 as filial_number, 0 as wbc_petrol_id, 0 as wbc_petrol_type_id, 0 as clientislnr, 0 as clientisbonus, "
      "'c' || i || '@x.ru' as email, 'l' as wbl_login_md5, 'p' as pass, 'n' as wbc_name, 0 as pass_unknown, "
      "null as describe_date_end, i as login_id from n");
  Start();
  ASSERT_TRUE(clock_->RunUntil(At(25)));
  EXPECT_EQ(
      journal_.Count("Error. db: SQLite statement failed (select * from v_qvn_logins_for_mail): integer overflow"), 1u);
  EXPECT_EQ(journal_.Count("found new login: 3"), 1u);
  // The three rows read before the failure are mailed at 0, 10 and 20 s, all before 25 s.
  EXPECT_EQ(recorder_.Count(), 3u);
}

// The two database switches, read once at the start of the run.
TEST(WorkerConfigTest, SwitchesFromTheDatabase) {
  // A nullptr value means the config row is not inserted; date_line and new_password are the
  // expected results for that pair.
  struct Case {
    const char* block_describe;  // nullptr: no row
    const char* adv_pass_secur;
    bool date_line, new_password;
  } cases[] = {
      {nullptr, nullptr, false, false}, {"1", "0", true, false},     {"0", nullptr, true, false},
      {"-1", "1 ", false, false},       {"x", "true", false, false}, {" 2 ", nullptr, true, false},
      {"1", "1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.block_describe ? c.block_describe : "(none)") + " / " +
                 (c.adv_pass_secur ? c.adv_pass_secur : "(none)"));
    test::TempDir dir;
    test::JournalFile journal(dir);
    test::MailingDb db(Backend::SQLite);
    // No fixture here, so the globals are reset for each case.
    gMsg = BuiltInMessageStrings();
    HeaderText = FooterText = InvalidFooterText = test::Shared("");
    if (c.block_describe) db.Config("TYPE_BLOCK_DESCRIBE", c.block_describe);
    if (c.adv_pass_secur) db.Config("ADV_PASS_SECUR", c.adv_pass_secur);
    db.Client(1, "Client", "2027-06-30 00:00:00");
    db.Login(11, 1, "login", "stored");
    db.Email(1, "a@x.ru");
    auto clock = std::make_shared<FakeClock>();
    test::GatewayRecorder recorder;
    {
      // The worker is stopped inside the block, before leaving it destroys the worker.
      TQVNThread worker(clock);
      // By 1 s the poll at 0 s has mailed the single client.
      ASSERT_TRUE(clock->RunUntil(At(1)));
      worker.Terminate();
      clock->Release();
    }
    ASSERT_EQ(recorder.Count(), 1u);
    const std::vector<std::string> body = test::BodyLines(recorder.At(0).invitation());
    ASSERT_EQ(body.size(), 3u);
    // The password is read after the run because the worker may have replaced the stored one.
    std::string password = *db.Value("select pass as v from logins where login_id = 11");
    // The body is in windows-1251, so the expected password line is converted from UTF-8 before
    // comparing.
    std::string line = Utf8ToCp1251(" Пароль ") + (c.new_password ? password : "stored");
    if (c.date_line) line += Utf8ToCp1251("  Дата блокировки: 30.06.2027");
    EXPECT_EQ(body.back(), line);
    // The stored password changes exactly when a new one is expected in the letter.
    EXPECT_EQ(password != "stored", c.new_password);
  }
}

}  // namespace
}  // namespace qvn
