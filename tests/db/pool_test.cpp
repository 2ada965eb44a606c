// The session pool against real databases: reuse, marks and purge, the schema switch, the check
// and reconnect of a lost session, and the log lines each path leaves.
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "support/pg_cluster.h"
#include "support/test_db.h"

namespace qvn::db::test {
using namespace ::qvn::test;  // the shared test helpers
namespace {

// The reconnect path logs these in this order: the lost line, the connecting line, then either the
// success line or a "Cannot connect" line. The comparisons need the exact spelling.
const char* const kLost = "Database Error. Get Database. Oracle connection lost. Trying to reconnect.";
const char* const kConnecting = "Connecting to Oracle ... ";
const char* const kSuccess = "Operation successfull.";

// Collects the pool's log lines; points the pool at one database; empties the pool afterwards.
class PoolFixture {
 public:
  // Log lines can come from another thread, such as the waiter in the full-pool test, so every
  // access to lines_ takes the mutex.
  PoolFixture() {
    SetOraLogHook([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // Idle sessions are closed while the hook still collects lines. Then default settings are
  // restored so the next test starts from an empty, default pool.
  ~PoolFixture() {
    CloseIdleOraSessions();
    SetOraLogHook(nullptr);
    SetPoolSettings({});
  }
  // Every reused session is checked, as after a pause, unless a test asks otherwise.
  void Use(const std::string& server, const std::string& schema, size_t maxSessions = 0,
           std::chrono::milliseconds waitLimit = std::chrono::seconds(30)) {
    // CheckIdleAfter 0 makes every reused session pass the liveness check, which appears as
    // "select 1 from dual" in the PostgreSQL log. MaxSessions 0 is the default limit.
    SetPoolSettings({.Server = server,
                     .CurrentSchema = schema,
                     .MaxSessions = maxSessions,
                     .WaitLimit = waitLimit,
                     .CheckIdleAfter = std::chrono::milliseconds(0)});
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Returns the first column of the first row as text; at(0) throws if the statement yields no
// columns.
std::string One(Session* s, const std::string& sql) {
  std::unique_ptr<Query> q = GetOraQuery(s);
  q->SetSQL(sql);
  q->Open();
  return q->AsString(q->FieldNames().at(0));
}

class PoolTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QVN_REQUIRE_BACKEND(GetParam());
    // The reference schema with demo data gives the five logins and five clients that the counts
    // below expect.
    db_ = std::make_unique<TestDb>(GetParam(), true);
    pool_.Use(db_->server(), "QVN");
  }
  std::unique_ptr<TestDb> db_;
  PoolFixture pool_;
};

TEST_P(PoolTest, AFullPoolMakesTheCallerWaitForAReleasedSession) {
  // With two sessions and a 200 ms wait, the third call gives up after the wait and logs the busy
  // line.
  pool_.Use(db_->server(), "QVN", 2, std::chrono::milliseconds(200));
  Session* a = GetOraSession();
  Session* b = GetOraSession();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(GetOraSession(), nullptr);  // no third connection: the wait runs out
  EXPECT_EQ(pool_.Lines(), std::vector<std::string>{"Database Error. Get Database. All 2 sessions are busy"});
  // The wait goes back to 30 s, so the waiter blocks until a is released instead of timing out.
  // The released session is handed straight to it, leaving a and b busy.
  pool_.Use(db_->server(), "QVN", 2);
  std::atomic<Session*> third{nullptr};
  std::thread waiter([&] { third = GetOraSession(); });
  ReleaseOraSession(a);
  waiter.join();
  EXPECT_EQ(third.load(), a);
  EXPECT_EQ(BusyOraSessions().size(), 2u);
  ReleaseOraSession(a);
  ReleaseOraSession(b);
}

TEST_P(PoolTest, IdleSessionsBeyondTwoAreClosedAfterTheIdleLimit) {
  // Only IdleLimit is set to 1 s, so this test leaves the check interval at its default.
  SetPoolSettings({.Server = db_->server(), .CurrentSchema = "QVN", .IdleLimit = std::chrono::seconds(1)});
  std::vector<Session*> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(GetOraSession());
  for (Session* s : burst) ReleaseOraSession(s);
  // Five were released; taking one back leaves four free.
  Session* next = GetOraSession();  // too soon: all five are kept
  EXPECT_EQ(FreeOraSessions().size(), 4u);
  ReleaseOraSession(next);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the limit: a lower bound, not a race
  next = GetOraSession();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(FreeOraSessions().size() + BusyOraSessions().size(), 2u);  // the three oldest were closed
  ReleaseOraSession(next);
  EXPECT_TRUE(pool_.Lines().empty());
}

TEST_P(PoolTest, ASessionJustUsedIsHandedOutWithoutTheCheck) {
  // With a one-hour check interval, a session released a moment ago is handed out without the
  // liveness statement.
  SetPoolSettings({.Server = db_->server(), .CurrentSchema = "QVN", .CheckIdleAfter = std::chrono::hours(1)});
  Session* s = GetOraSession();
  ASSERT_TRUE(s);
  ReleaseOraSession(s);
  EXPECT_EQ(GetOraSession(), s);
  ReleaseOraSession(s);
  if (db_->pg()) {
    EXPECT_FALSE(Contains(db_->ServerLog(), "select 1 from dual"));
  }
}

// Busy sessions are listed in the order they were taken and free ones in the order they were
// released. A new request takes from the end: releasing b then a gives {b, a}, and the next
// request gets a.
TEST_P(PoolTest, NewSessionsWhileNoneIsIdleThenTheLastReleasedFirst) {
  Session* a = GetOraSession();
  Session* b = GetOraSession();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(BusyOraSessions(), (std::vector<Session*>{a, b}));
  EXPECT_EQ(One(a, "select count(*) from v_qvn_logins_for_mail"), "5");  // the schema switch took effect
  ReleaseOraSession(b);
  ReleaseOraSession(a);
  EXPECT_EQ(FreeOraSessions(), (std::vector<Session*>{b, a}));
  EXPECT_EQ(GetOraSession(), a);  // the last released, checked with "select 1 from dual" and handed out
  EXPECT_EQ(FreeOraSessions(), (std::vector<Session*>{b}));
  ReleaseOraSession(a);
  ReleaseOraSession(b);
  EXPECT_TRUE(pool_.Lines().empty());
  if (db_->pg()) {
    EXPECT_TRUE(Contains(db_->ServerLog(), "select 1 from dual"));
  }
}

// The second release of s and the release of nullptr leave both lists as they were.
TEST_P(PoolTest, DoubleReleaseListsOnceAndNoneChangesNothing) {
  Session* s = GetOraSession();
  ASSERT_TRUE(s);
  ReleaseOraSession(s);
  ReleaseOraSession(s);
  ReleaseOraSession(nullptr);
  EXPECT_EQ(FreeOraSessions(), (std::vector<Session*>{s}));
  EXPECT_TRUE(BusyOraSessions().empty());
}

// A marked session stays in the free list after release. The next request closes it before
// choosing, then opens a new one whose tag is unmarked; on PostgreSQL its backend pid differs.
TEST_P(PoolTest, MarkedSessionIsPurgedBeforeChoosing) {
  Session* s = GetOraSession();
  ASSERT_TRUE(s);
  const std::string pid = db_->pg() ? One(s, "select pg_backend_pid()") : "";
  s->Tag = kSessionMarkedForDisposal;
  ReleaseOraSession(s);
  Session* t = GetOraSession();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Tag, kSessionUnmarked);
  EXPECT_TRUE(FreeOraSessions().empty());
  EXPECT_EQ(BusyOraSessions().size(), 1u);
  if (db_->pg()) {
    EXPECT_NE(One(t, "select pg_backend_pid()"), pid);  // a new connection
  }
  ReleaseOraSession(t);
  EXPECT_TRUE(pool_.Lines().empty());
}

// An empty schema sends no switch statement and logs nothing, so no pg_namespace lookup appears on
// the server. Each refused schema logs one "Set Current Schema Failed" line, yet still yields a
// working session. On PostgreSQL that session is not switched, so dual must be qualified as
// qvn.dual.
TEST_P(PoolTest, EmptySchemaSendsNoStatementAndARejectedOneStillGivesAUsableSession) {
  pool_.Use(db_->server(), "");
  Session* s = GetOraSession();
  ASSERT_TRUE(s);
  EXPECT_TRUE(pool_.Lines().empty());
  if (db_->pg()) {
    EXPECT_FALSE(Contains(db_->ServerLog(), "pg_namespace"));
  }
  // Marking forces each loop round to open a new session, so every schema is tried on a fresh
  // connection.
  s->Tag = kSessionMarkedForDisposal;  // let the next acquisition open a new session
  ReleaseOraSession(s);

  std::vector<std::string> refused = {"QVN; drop table dual"};
  if (db_->pg()) refused.push_back("NO_SUCH_SCHEMA");  // the server itself rejects this one
  for (const std::string& schema : refused) {
    pool_.Use(db_->server(), schema);
    pool_.ClearLines();
    Session* t = GetOraSession();
    ASSERT_TRUE(t) << schema;
    const auto lines = pool_.Lines();
    ASSERT_EQ(lines.size(), 1u) << schema;
    EXPECT_EQ(lines[0].rfind("Database Error. Get Database. Set Current Schema Failed. Message=", 0), 0u) << lines[0];
    EXPECT_EQ(One(t, db_->pg() ? "select count(*) from qvn.dual" : "select count(*) from dual"), "1");
    t->Tag = kSessionMarkedForDisposal;
    ReleaseOraSession(t);
  }
  if (db_->pg()) {
    EXPECT_FALSE(Contains(db_->ServerLog(), "drop table"));
  }
}

// A failed connect returns nullptr with one "Cannot " line and leaves the session in the free
// list, marked. The next request, under good settings, purges it and opens a working one.
TEST_P(PoolTest, FailedConnectAnswersNoneAndTheMarkedSessionIsPurgedNextTime) {
  pool_.Use(db_->pg() ? SharedPg() + " dbname=no_such_db" : "sqlite:/nonexistent-folder/x.db", "QVN");
  EXPECT_EQ(GetOraSession(), nullptr);
  auto lines = pool_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Database Error. Get Database. Cannot ", 0), 0u) << lines[0];
  ASSERT_EQ(FreeOraSessions().size(), 1u);
  EXPECT_EQ(FreeOraSessions()[0]->Tag, kSessionMarkedForDisposal);
  EXPECT_TRUE(BusyOraSessions().empty());

  pool_.Use(db_->server(), "QVN");
  Session* s = GetOraSession();
  ASSERT_TRUE(s);
  EXPECT_TRUE(FreeOraSessions().empty());
  EXPECT_EQ(s->Tag, kSessionUnmarked);
  ReleaseOraSession(s);
}

// The lease takes a session when built and releases it when its scope ends. Under unreachable
// settings it converts to false and get() is nullptr, and nothing stays busy.
TEST_P(PoolTest, ALeaseGivesItsSessionBackWhenItsScopeEnds) {
  Session* held = nullptr;
  {
    SessionLease lease;
    ASSERT_TRUE(lease);
    held = lease.get();
    EXPECT_EQ(BusyOraSessions(), (std::vector<Session*>{held}));
    EXPECT_EQ(One(held, "select count(*) from clients"), "5");
  }
  EXPECT_TRUE(BusyOraSessions().empty());
  EXPECT_EQ(FreeOraSessions(), (std::vector<Session*>{held}));

  // Emptying the free list makes the second lease open a new connection, with the unreachable
  // settings.
  CloseIdleOraSessions();
  pool_.Use("sqlite:/nonexistent-folder/x.db", "QVN");
  {
    SessionLease lease;
    EXPECT_FALSE(lease);
    EXPECT_EQ(lease.get(), nullptr);
  }
  EXPECT_TRUE(BusyOraSessions().empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, PoolTest, AllBackends(), BackendName);

TEST(PoolSqlite, RelativePathIsFoundInBaseDir) {
  TestDb db(Backend::SQLite, true);
  PoolFixture pool;
  const std::string file = db.server().substr(std::string("sqlite:").size());
  const auto slash = file.rfind('/');
  // BaseDir keeps the trailing slash; only the file name goes into the server text.
  const std::string saved = qvn::BaseDir;
  qvn::BaseDir = file.substr(0, slash + 1);
  pool.Use("sqlite:" + file.substr(slash + 1), "QVN");
  Session* s = GetOraSession();
  // BaseDir is restored before the assertion so that a failure cannot leave it changed for later
  // tests.
  qvn::BaseDir = saved;
  ASSERT_TRUE(s);
  EXPECT_EQ(One(s, "select count(*) from clients"), "5");
  ReleaseOraSession(s);
}

// Polls a condition for up to 30 s.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

TEST(PoolPostgres, BackendKilledWhileIdleIsReconnectedWithTheLogLines) {
  QVN_REQUIRE_PG();
  TestDb db(Backend::PostgreSQL, true);
  PoolFixture pool;
  pool.Use(db.server(), "QVN");
  Session* s = GetOraSession();
  ASSERT_TRUE(s);
  const std::string pid = One(s, "select pg_backend_pid()");
  ReleaseOraSession(s);
  EXPECT_EQ(PgAdmin(SharedPg(), "select pg_terminate_backend(" + pid + ")"), "t");
  // Waits until the killed backend is gone from pg_stat_activity, so that the pool's check meets a
  // dead connection and not one still closing.
  ASSERT_TRUE(
      WaitFor([&] { return PgAdmin(SharedPg(), "select count(*) from pg_stat_activity where pid = " + pid) == "0"; }));

  const auto start = std::chrono::steady_clock::now();
  // The same Session object is reconnected in place rather than replaced, and the path takes at
  // least 100 ms.
  EXPECT_EQ(GetOraSession(), s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(pool.Lines(), (std::vector<std::string>{kLost, kConnecting, kSuccess}));
  EXPECT_NE(One(s, "select pg_backend_pid()"), pid);
  // The new connection is switched to the schema too (the settings' user has another default).
  EXPECT_EQ(One(s, "select count(*) from v_qvn_logins_for_mail"), "5");
  ReleaseOraSession(s);
  EXPECT_EQ(GetOraSession(), s);  // and passes the next check without a reconnect
  // Still three lines: the check on the new connection passed without logging anything.
  EXPECT_EQ(pool.Lines().size(), 3u);
  ReleaseOraSession(s);
}

TEST(PoolPostgres, StoppedServerGivesNoneAndTheSessionIsPurgedOnTheNextCall) {
  PgCluster cluster;  // a server of this test's own, to stop and start again
  RunCreateDb("postgresql", cluster.ConnInfo(), true);
  PoolFixture pool;
  pool.Use(cluster.ConnInfo(), "QVN");
  Session* s = GetOraSession();
  ASSERT_TRUE(s);
  ReleaseOraSession(s);
  cluster.Stop();

  // With the server stopped, the check fails, the reconnect logs the lost, connecting and "Cannot
  // connect" lines, and the caller gets nullptr. The session stays free, marked for disposal.
  EXPECT_EQ(GetOraSession(), nullptr);
  const auto lines = pool.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kLost);
  EXPECT_EQ(lines[1], kConnecting);
  EXPECT_EQ(lines[2].rfind("Database Error. Get Database. Cannot connect to PostgreSQL server", 0), 0u) << lines[2];
  EXPECT_EQ(FreeOraSessions(), (std::vector<Session*>{s}));
  EXPECT_EQ(s->Tag, kSessionMarkedForDisposal);

  cluster.Start();
  pool.ClearLines();
  // After the restart, the marked session is purged and a new one is opened and switched to QVN,
  // without any log line.
  Session* t = GetOraSession();  // the marked session goes; a new one comes
  ASSERT_TRUE(t);
  EXPECT_TRUE(FreeOraSessions().empty());
  EXPECT_EQ(t->Tag, kSessionUnmarked);
  EXPECT_EQ(One(t, "select count(*) from v_qvn_logins_for_mail"), "5");
  EXPECT_TRUE(pool.Lines().empty());
  ReleaseOraSession(t);
}

}  // namespace
}  // namespace qvn::db::test
