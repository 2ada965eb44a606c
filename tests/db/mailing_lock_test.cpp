// One active daemon per database: a second lock on the same database stands by until the first
// one's holder lets go, on both drivers; on PostgreSQL a holder whose connection is killed finds out
// while mailing and loses the lock to the other daemon, which waits before mailing; the key is the
// schema in use, whether named or found by the search path.
#include "db/mailing_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_db.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace qvn::db {
using namespace ::qvn::test;  // the shared test helpers
namespace {

using State = MailingLock::State;

// Tries as a standby's polls would, until held or a generous limit: a server lets go of a closed
// connection's lock a moment after the close.
State HoldSoon(MailingLock& lock) {
  State state = State::Taken;
  for (int i = 0; i < 300 && (state = lock.Hold()) != State::Held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state;
}

class MailingLockTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QVN_REQUIRE_BACKEND(GetParam());
    db_ = std::make_unique<TestDb>(GetParam(), false);
    if (db_->pg()) PgAdmin(SharedPg() + " dbname=" + db_->name(), "CREATE SCHEMA qvn; CREATE SCHEMA other");
  }
  std::unique_ptr<MailingLock> Lock(const std::string& schema = "QVN") {
    return std::make_unique<MailingLock>(db_->server(), "", "", schema);
  }
  std::unique_ptr<TestDb> db_;
};

TEST_P(MailingLockTest, OneHolderAtATimeAndTheStandbyTakesOver) {
  auto first = Lock();
  auto second = Lock();
  EXPECT_EQ(first->Hold(), State::Held) << first->Error();
  EXPECT_TRUE(first->JustTaken());
  EXPECT_EQ(first->Hold(), State::Held);  // kept, not taken twice
  EXPECT_FALSE(first->JustTaken());
  EXPECT_TRUE(first->StillHeld());
  EXPECT_EQ(second->Hold(), State::Taken);
  EXPECT_FALSE(second->StillHeld());
  first.reset();  // the first daemon ends
  EXPECT_EQ(HoldSoon(*second), State::Held);
  EXPECT_TRUE(second->JustTaken());
  // Only a lock that can be lost makes its taker wait.
  EXPECT_EQ(second->TakeoverWait(),
            db_->pg() ? MailingLock::kWatchInterval + MailingLock::kTakeoverMargin : std::chrono::milliseconds(0));
  if (db_->pg()) {
    EXPECT_EQ(Lock("OTHER")->Hold(), State::Held);
  }
}

// The lock's connection is ended while the holder mails: its next check (at most a watch interval
// later) finds the lock gone, and the other daemon takes it.
TEST(MailingLockPgTest, AKilledConnectionIsSeenWhileMailingAndTheOtherDaemonTakesOver) {
  QVN_REQUIRE_PG();
  TestDb db(Backend::PostgreSQL, false);
  PgAdmin(db.server(), "CREATE SCHEMA qvn");
  auto first = std::make_unique<MailingLock>(db.server(), "", "", "QVN");
  auto second = std::make_unique<MailingLock>(db.server(), "", "", "QVN");
  ASSERT_EQ(first->Hold(), State::Held) << first->Error();
  ASSERT_EQ(second->Hold(), State::Taken);
  PgAdmin(SharedPg(),
          "SELECT count(pg_terminate_backend(l.pid)) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
          "WHERE l.locktype = 'advisory' AND l.granted AND d.datname = '" +
              db.name() + "'");
  const auto lost = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return !first->StillHeld(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - lost, std::chrono::seconds(30));
  EXPECT_FALSE(first->StillHeld());  // let go: only a Hold takes it again
  EXPECT_EQ(HoldSoon(*second), State::Held);
  EXPECT_EQ(first->Hold(), State::Taken);  // it stands by
}

// The key is the schema the sessions use: a daemon naming it and one finding it through the
// search path share the lock; a schema of its own is another lock; a schema that does not exist is
// an error, not a lock of its own.
TEST(MailingLockPgTest, TheKeyIsTheSchemaInUse) {
  QVN_REQUIRE_PG();
  TestDb db(Backend::PostgreSQL, false);
  PgAdmin(db.server(),
          "CREATE SCHEMA qvn; CREATE SCHEMA other; ALTER DATABASE " + db.name() + " SET search_path = qvn");
  MailingLock named(db.server(), "", "", "QVN");
  MailingLock bySearchPath(db.server(), "", "", "");
  MailingLock other(db.server(), "", "", "Other");
  MailingLock missing(db.server(), "", "", "NONE");
  ASSERT_EQ(named.Hold(), State::Held) << named.Error();
  EXPECT_EQ(bySearchPath.Hold(), State::Taken) << bySearchPath.Error();
  EXPECT_EQ(other.Hold(), State::Held) << other.Error();
  EXPECT_EQ(missing.Hold(), State::Unknown);
  EXPECT_NE(missing.Error().find("schema \"none\" does not exist"), std::string::npos) << missing.Error();
}

TEST(MailingLockFileTest, ALockFileThatIsASymbolicLinkIsRefused) {
  TempDir dir;
  WriteFile(dir / "elsewhere", "");
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "qvn.db.lock").c_str()), 0);
  MailingLock lock("sqlite:" + dir / "qvn.db", "", "", "QVN");
  EXPECT_EQ(lock.Hold(), State::Unknown);
  EXPECT_NE(lock.Error().find("symbolic link"), std::string::npos) << lock.Error();
}

TEST(MailingLockErrorTest, AnUnreachableDatabaseIsUnknownWithTheReason) {
  MailingLock lock("host=127.0.0.1 port=1 dbname=none connect_timeout=2", "u", "p", "QVN");
  EXPECT_EQ(lock.Hold(), State::Unknown);
  EXPECT_FALSE(lock.Error().empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, MailingLockTest, AllBackends(), BackendName);

// A daemon over ODBC and one over the native driver of the same database share one lock: the
// file beside the SQLite file that the database itself names, or the same advisory lock.
TEST(MailingLockOdbcTest, NativeAndOdbcDaemonsOfOneDatabaseShareTheLock) {
  TempDir dir;
  const std::string file = dir / "qvn.db";
  WriteFile(file, "");
  std::vector<std::pair<std::string, std::string>> pairs = {{"sqlite:" + file, OdbcSqlite(file)}};
  std::unique_ptr<TestDb> pg;
  if (!SharedPg().empty()) {
    pg = std::make_unique<TestDb>(Backend::OdbcPostgreSQL, false);
    PgAdmin(SharedPg() + " dbname=" + pg->name(), "CREATE SCHEMA qvn");
    pairs.emplace_back(SharedPg() + " dbname=" + pg->name(), pg->server());
  }
  for (const auto& [native, odbc] : pairs) {
    auto first = std::make_unique<MailingLock>(odbc, "postgres", "", "QVN");
    MailingLock second(native, "postgres", "", "QVN");
    ASSERT_EQ(first->Hold(), State::Held) << first->Error();
    EXPECT_EQ(second.Hold(), State::Taken) << native;
    first.reset();
    EXPECT_EQ(HoldSoon(second), State::Held) << second.Error();
    EXPECT_EQ(MailingLock(odbc, "postgres", "", "QVN").Hold(), State::Taken) << odbc;
  }
  EXPECT_TRUE(Exists(file + ".lock"));
}

}  // namespace
}  // namespace qvn::db
