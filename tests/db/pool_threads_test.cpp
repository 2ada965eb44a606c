// Sixteen threads taking, using and releasing pooled sessions for a few seconds, as the worker
// and the gateways do: every session ends listed once, none is lost, no status write fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "db/pool.h"
#include "support/test_db.h"

namespace qvn::db::test {
using namespace ::qvn::test;  // the shared test helpers
namespace {

class PoolThreadsTest : public ::testing::TestWithParam<Backend> {};

TEST_P(PoolThreadsTest, SixteenThreadsEndWithEverySessionListedOnce) {
  QVN_REQUIRE_BACKEND(GetParam());
  TestDb db(GetParam(), true);
  SetPoolSettings({.Server = db.server(), .CurrentSchema = "QVN"});
  std::atomic<int> log_lines{0};
  SetOraLogHook([&](const std::string&) { ++log_lines; });

  // The first failure recorded for 1001 takes it out of the view for a minute, so every snapshot
  // taken while the threads run (3 s) has the other four clients.
  {
    Session* s = GetOraSession();
    ASSERT_TRUE(s);
    std::unique_ptr<Query> q = GetOraQuery(s);
    q->SetSQL("begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;");
    q->ParamByName("code_err").SetAsInteger(421);
    q->ParamByName("pWBC_ID").SetAsInteger(1001);
    q->Execute();
    s->Commit();
    q.reset();
    ReleaseOraSession(s);
  }

  constexpr int kThreads = 16;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> writes{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        Session* s = GetOraSession();
        if (!s) {
          ++failures;
          continue;
        }
        try {
          std::unique_ptr<Query> q = GetOraQuery(s);
          if (i % 2) {  // a gateway's status call
            q->SetSQL("begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;");
            q->ParamByName("code_err").SetAsInteger(t);
            q->ParamByName("pWBC_ID").SetAsInteger(1001);
            q->Execute();
            s->Commit();
            ++writes;
          } else {  // the worker's snapshot
            q->SetSQL("select * from v_qvn_logins_for_mail");
            q->Open();
            int rows = 0;
            for (; !q->Eof(); q->Next()) ++rows;
            if (rows != 4) ++failures;
          }
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
        ReleaseOraSession(s);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(log_lines, 0);
  EXPECT_GT(writes, 0);
  EXPECT_TRUE(BusyOraSessions().empty());
  const auto free = FreeOraSessions();
  EXPECT_EQ(std::set<Session*>(free.begin(), free.end()).size(), free.size());
  EXPECT_LE(free.size(), static_cast<size_t>(kThreads));
  for (Session* s : free) EXPECT_EQ(s->Tag, kSessionUnmarked);

  // Every write arrived, and the server holds exactly the listed sessions.
  Session* s = GetOraSession();
  ASSERT_TRUE(s);
  {
    std::unique_ptr<Query> q = GetOraQuery(s);
    q->SetSQL("select count(*) as c from mail_results");
    q->Open();
    EXPECT_EQ(q->AsInteger("c"), writes.load() + 1);
  }
  ReleaseOraSession(s);
  if (db.pg()) {
    EXPECT_EQ(PgAdmin(SharedPg(), "select count(*) from pg_stat_activity where datname = '" + db.name() +
                                      "' and application_name = 'qvnmd'"),
              std::to_string(free.size()));
  }
  CloseIdleOraSessions();
  SetOraLogHook(nullptr);
  SetPoolSettings({});
}

INSTANTIATE_TEST_SUITE_P(Drivers, PoolThreadsTest, AllBackends(), BackendName);

}  // namespace
}  // namespace qvn::db::test
