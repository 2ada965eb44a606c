// One active daemon per database: a second lock on the same database stands by until the first
// one's holder lets go, on both drivers; on PostgreSQL a holder whose connection is killed loses
// the lock to the other daemon, and another schema is another lock.
#include "db/mailing_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_db.h"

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
    if (GetParam() == Backend::PostgreSQL) QVN_REQUIRE_PG();
    db_ = std::make_unique<TestDb>(GetParam(), false);
  }
  std::unique_ptr<MailingLock> Lock(const std::string& schema = "QVN") {
    return std::make_unique<MailingLock>(db_->server(), "", "", schema);
  }
  std::unique_ptr<TestDb> db_;
};

TEST_P(MailingLockTest, OneHolderAtATimeAndTheStandbyTakesOver) {
  auto first = Lock();
  auto second = Lock();
  EXPECT_EQ(first->Hold(), State::Held);
  EXPECT_EQ(first->Hold(), State::Held);  // kept, not taken twice
  EXPECT_EQ(second->Hold(), State::Taken);
  first.reset();  // the first daemon ends
  EXPECT_EQ(HoldSoon(*second), State::Held);
  if (GetParam() == Backend::PostgreSQL) {
    EXPECT_EQ(Lock("OTHER")->Hold(), State::Held);
  }
}

TEST(MailingLockPgTest, AKilledConnectionLetsTheOtherDaemonMail) {
  QVN_REQUIRE_PG();
  TestDb db(Backend::PostgreSQL, false);
  auto first = std::make_unique<MailingLock>(db.server(), "", "", "QVN");
  auto second = std::make_unique<MailingLock>(db.server(), "", "", "QVN");
  ASSERT_EQ(first->Hold(), State::Held);
  ASSERT_EQ(second->Hold(), State::Taken);
  PgAdmin(SharedPg(),
          "SELECT count(pg_terminate_backend(l.pid)) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
          "WHERE l.locktype = 'advisory' AND l.granted AND d.datname = '" +
              db.name() + "'");
  EXPECT_EQ(HoldSoon(*second), State::Held);
  EXPECT_EQ(first->Hold(), State::Taken);  // it notices the loss and stands by
}

TEST(MailingLockErrorTest, AnUnreachableDatabaseIsUnknownWithTheReason) {
  MailingLock lock("host=127.0.0.1 port=1 dbname=none connect_timeout=2", "u", "p", "QVN");
  EXPECT_EQ(lock.Hold(), State::Unknown);
  EXPECT_FALSE(lock.Error().empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, MailingLockTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         BackendName);

}  // namespace
}  // namespace qvn::db
