// The real qvnmd under the conditions that once mailed clients twice or lost outcomes: polls while
// letters are still on their way, a stop in the middle of a batch, a database that goes away while
// outcomes wait to be recorded, and two daemons on one database. Each test counts the letters per
// recipient at a real SMTP server and the results in the database, and that no session or thread is
// left once a batch is over.
#include <gtest/gtest.h>

#include <map>

#include "e2e_support.h"

namespace qvn::e2e {
namespace {

constexpr int kDemoLetters = 6;

// Once a batch is over no SMTP session is left, and no thread beyond the fixed few (a daemon that
// mailed nothing itself, after a restart, has not started its session loops).
void ExpectNothingLeft(const Daemon& daemon, const SmtpServer& smtp) {
  EXPECT_TRUE(WaitUntil([&] { return daemon.ConnectionsTo(smtp.Port()) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return daemon.Threads() <= MailedThreads(); })) << daemon.Threads();
}

void ExpectStatus0(Daemon& daemon) {
  std::optional<int> status = daemon.Stop();
  ASSERT_TRUE(status.has_value()) << "qvnmd did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << daemon.Err();
}

// The server holds every letter 2.5 s while the daemon polls every second: without the in-flight
// set each poll mailed the held clients again.
TEST(ProductionMailingTest, APollWhileLettersAreInFlightMailsNobodyTwice) {
  SqliteDatabase db;
  test::SmtpOptions slow;
  slow.delaySeconds = 2.5;
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.debug = 1;
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters; })) << daemon.Journal();
  const size_t polls = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= polls + 2; })) << daemon.Journal();
  ExpectNothingLeft(daemon, smtp);
  ExpectStatus0(daemon);
  EXPECT_GE(polls, 2u) << "no poll came while the letters were held";
  EXPECT_EQ(Results(db), kDemoLetters);
  ExpectOneLetterEach(smtp, kDemoLetters);
}

// A stop in the middle of a batch starts no new letter, waits for the letters on their way and
// records their outcomes; the next start mails the rest, and nobody twice.
TEST(ProductionMailingTest, AStopMidBatchRecordsTheLettersInFlight) {
  SqliteDatabase db;
  test::SmtpOptions slow;
  slow.delaySeconds = 2;
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.debug = 1;
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("found new login") >= 1; })) << daemon.Journal();
  ExpectStatus0(daemon);
  EXPECT_EQ(daemon.JournalCount(", 0 sessions aborted, 0 results kept for the next start"), 1u) << daemon.Journal();
  EXPECT_EQ(size_t(Results(db)), smtp.Count());  // every letter that went out is recorded
  EXPECT_GE(Results(db), 1);

  daemon.Restart();
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters; })) << daemon.Journal();
  const size_t polls = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= polls + 2; })) << daemon.Journal();
  ExpectNothingLeft(daemon, smtp);
  ExpectStatus0(daemon);
  EXPECT_EQ(Results(db), kDemoLetters);
  ExpectOneLetterEach(smtp, kDemoLetters);
}

// PostgreSQL goes away while the letters are on their way; the stop cannot record their outcomes,
// keeps them in the spool file, and the next start records them before it polls: nobody is
// mailed twice and no outcome is lost.
TEST(ProductionMailingTest, OutcomesTheDatabaseCouldNotTakeSurviveARestart) {
  PgCluster cluster;  // private: this test stops its server
  PgDatabase db(&cluster);
  test::SmtpOptions slow;
  slow.delaySeconds = 5;  // the server is stopped well before any outcome comes back
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.management = "StopGrace=8\r\n";
  s.debug = 1;
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("found new login") >= 1; })) << daemon.Journal();
  cluster.Stop();
  ASSERT_TRUE(WaitUntil([&] { return smtp.Count() >= size_t(kDemoLetters); }));
  ExpectStatus0(daemon);
  EXPECT_EQ(daemon.JournalCount(", 0 sessions aborted, 6 results kept for the next start"), 1u) << daemon.Journal();

  cluster.Start();
  daemon.Restart();
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters; })) << daemon.Journal();
  const size_t polls = daemon.JournalCount("found new login");
  const size_t starts = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= starts + 2; })) << daemon.Journal();
  ExpectNothingLeft(daemon, smtp);
  ExpectStatus0(daemon);
  EXPECT_EQ(daemon.JournalCount("Recording 6 results kept by the last stop"), 1u) << daemon.Journal();
  EXPECT_EQ(daemon.JournalCount("found new login"), polls) << "a poll found logins already mailed";
  EXPECT_EQ(Results(db), kDemoLetters);
  ExpectOneLetterEach(smtp, kDemoLetters);
}

// A server that allows fewer connections than the daemon may run gateways: outcomes go through the
// recorder's own session, so a burst of 200 letters needs a handful of connections, not one each.
TEST(ProductionMailingTest, AServerWithFewConnectionsStillRecordsEveryOutcome) {
  PgCluster cluster;  // private: this test restarts its server with a low connection limit
  PgDatabase db(&cluster);
  db.Sql("ALTER SYSTEM SET max_connections = 20");
  cluster.Stop();
  cluster.Start();
  ASSERT_EQ(std::stoi(db.Sql("SHOW max_connections")), 20);
  db.Sql(
      "INSERT INTO clients (client_id, wbc_name) SELECT 2000 + i, 'Client ' || i FROM generate_series(1, 200) i;"
      "INSERT INTO logins (login_id, client_id, wbl_login_md5, pass)"
      " SELECT 3000 + i, 2000 + i, 'login' || i, 'Pass' || i FROM generate_series(1, 200) i;"
      "INSERT INTO client_emails (client_id, email)"
      " SELECT 2000 + i, 'client' || i || '@many.example' FROM generate_series(1, 200) i");
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.management = "MaxGateways=32\r\n";
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters + 200; })) << daemon.Journal();
  ExpectNothingLeft(daemon, smtp);
  ExpectStatus0(daemon);
  EXPECT_EQ(Results(db), kDemoLetters + 200);
  ExpectOneLetterEach(smtp, kDemoLetters + 200);
  EXPECT_EQ(daemon.JournalCount("Error"), 0u) << daemon.Journal();
}

// Two daemons on one PostgreSQL database: one mails, the other stands by, and takes over when the
// first is killed, with no letter twice.
TEST(ProductionMailingTest, ASecondDaemonStandsByAndTakesOver) {
  PgDatabase db;
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  Daemon first(db, s);
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters; })) << first.Journal();
  Daemon second(db, s);
  ASSERT_TRUE(WaitUntil([&] { return second.JournalCount("Standing by: another daemon is mailing") == 1; }))
      << second.Journal();
  first.Kill();
  db.Sql(
      "INSERT INTO clients (client_id, wbc_name) VALUES (1100, 'New');"
      "INSERT INTO logins (login_id, client_id, wbl_login_md5, pass) VALUES (2100, 1100, 'newbie', 'Nw4pass7');"
      "INSERT INTO client_emails (client_id, email) VALUES (1100, 'new@client.example')");
  ASSERT_TRUE(WaitUntil([&] { return Results(db, "client_id = 1100") >= 1; })) << second.Journal();
  EXPECT_EQ(second.JournalCount("Taking over: no other daemon is mailing from this database"), 1u);
  ExpectNothingLeft(second, smtp);
  ExpectStatus0(second);
  EXPECT_EQ(Results(db), kDemoLetters + 1);
  ExpectOneLetterEach(smtp, kDemoLetters + 1);
}

}  // namespace
}  // namespace qvn::e2e
