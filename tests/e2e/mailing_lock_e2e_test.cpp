// The real qvnmd where a lock or a database fault once cost second letters: the active daemon's
// lock connection ending mid-batch while another daemon stands by, two daemons reaching one schema
// by a name and by the user's search path, and outcomes the database refuses piling up while a
// batch goes on. Each test counts the letters per recipient at a real SMTP server (aiosmtpd) and
// the result rows per client in the database.
#include <gtest/gtest.h>

#include <map>

#include "e2e_support.h"
#include "support/notify_socket.h"

namespace qvn::e2e {
namespace {

constexpr int kDemoLetters = 6;

// `n` more clients with one login and one address each (client1@many.example, ...).
void AddClients(const Database& db, int n) {
  const std::string series =
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(n) + ") ";
  db.Sql(series + "INSERT INTO clients (client_id, wbc_name) SELECT 2000 + i, 'Client ' || i FROM s;" + series +
         "INSERT INTO logins (login_id, client_id, wbl_login_md5, pass) SELECT 3000 + i, 2000 + i, 'login' || i, "
         "'Pass' || i FROM s;" +
         series +
         "INSERT INTO client_emails (client_id, email) SELECT 2000 + i, 'client' || i || '@many.example' FROM s");
}

// Clients with more result rows than addresses (each address gets one letter, and one result).
int ClientsRecordedTwice(const Database& db) {
  return std::stoi(
      db.Sql("SELECT count(*) FROM (SELECT r.client_id FROM mail_results r GROUP BY r.client_id HAVING count(*) > "
             "(SELECT count(*) FROM client_emails e WHERE e.client_id = r.client_id)) t"));
}

void ExpectStatus0(Daemon& daemon) {
  std::optional<int> status = daemon.Stop();
  ASSERT_TRUE(status.has_value()) << "qvnmd did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << daemon.Err();
}

// The active daemon's lock connection is ended mid-batch: it starts no new letter, records the
// ones on their way and stands by; whichever daemon takes the lock next waits until the other can
// no longer start a letter, so nobody gets a second letter.
TEST(MailingLockE2eTest, ALockLostMidBatchCostsNoSecondLetter) {
  PgDatabase db;
  constexpr int kClients = 120;
  AddClients(db, kClients);
  test::SmtpOptions slow;
  slow.delaySeconds = 0.5;  // four at a time: the batch lasts about 15 s
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.management = "MaxGateways=4\r\n";
  s.debug = 1;
  Daemon first(db, s);
  ASSERT_TRUE(WaitUntil([&] { return first.JournalCount("found new login") >= 1; })) << first.Journal();
  Daemon second(db, s);
  ASSERT_TRUE(WaitUntil([&] { return second.JournalCount("Standing by: another daemon is mailing") == 1; }))
      << second.Journal();
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= 10; }));
  ASSERT_EQ(
      std::stoi(db.Sql("SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' "
                       "AND granted AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")),
      1);
  ASSERT_TRUE(WaitUntil([&] { return first.JournalCount("Lock lost: standing by") == 1; })) << first.Journal();
  EXPECT_LT(Results(db), kDemoLetters + kClients) << "the lock was lost after the batch";
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters + kClients; })) << first.Journal() << second.Journal();
  // Both poll on after the batch (the one holding the lock, and the one standing by): no letter more.
  const size_t firstPolls = first.JournalCount("> start\n"), secondPolls = second.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] {
    return first.JournalCount("> start\n") >= firstPolls + 3 && second.JournalCount("> start\n") >= secondPolls + 3;
  }));
  ExpectStatus0(first);
  ExpectStatus0(second);
  EXPECT_EQ(Results(db), kDemoLetters + kClients);
  EXPECT_EQ(ClientsRecordedTwice(db), 0);
  ExpectOneLetterEach(smtp, kDemoLetters + kClients);
}

// One daemon names the schema (CurrentSchema=QVN), the other leaves it empty and reaches the same
// schema through the search path: one lock, so one of them stands by and nobody is mailed twice.
TEST(MailingLockE2eTest, DaemonsReachingOneSchemaByNameAndBySearchPathShareTheLock) {
  PgDatabase db;
  db.Sql("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = qvn', current_database()); END $$");
  constexpr int kClients = 40;
  AddClients(db, kClients);
  SmtpServer smtp;
  DaemonSettings named;
  named.smtpPort = smtp.Port();
  named.debug = 1;
  DaemonSettings bySearchPath = named;
  bySearchPath.currentSchema = "\"\"";  // CurrentSchema="": no schema switch
  Daemon a(db, named);
  Daemon b(db, bySearchPath);
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters + kClients; })) << a.Journal() << b.Journal();
  const size_t aPolls = a.JournalCount("> start\n"), bPolls = b.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil(
      [&] { return a.JournalCount("> start\n") >= aPolls + 3 && b.JournalCount("> start\n") >= bPolls + 3; }));
  EXPECT_EQ(a.JournalCount("Standing by: another daemon") + b.JournalCount("Standing by: another daemon"), 1u)
      << a.Journal() << b.Journal();
  ExpectStatus0(a);
  ExpectStatus0(b);
  EXPECT_EQ(Results(db), kDemoLetters + kClients);
  EXPECT_EQ(ClientsRecordedTwice(db), 0);
  ExpectOneLetterEach(smtp, kDemoLetters + kClients);
}

// While the database refuses every outcome, the batch stops starting letters once more outcomes
// wait than there are gateways; when it takes them again, every outcome is recorded and the rest
// of the batch goes out, one letter each.
TEST(MailingLockE2eTest, NewLettersWaitWhileOutcomesCannotBeRecorded) {
  SqliteDatabase db;
  constexpr int kClients = 60;
  AddClients(db, kClients);
  db.Sql(
      "CREATE TRIGGER refuse_results BEFORE INSERT ON mail_results BEGIN SELECT RAISE(ABORT, 'refused by the "
      "test'); END");
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.management = "MaxGateways=2\r\n";
  test::TempDir notifyDir;
  // Read until the status line says why, then closed: a socket nobody reads would fill up and hold
  // the daemon's next status report (and the recorder thread that sends it).
  std::optional<test::NotifySocket> notify(std::in_place, notifyDir / "notify");
  Daemon daemon(db, s, {"NOTIFY_SOCKET=" + notifyDir / "notify"});
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("New letters paused: ") == 1; })) << daemon.Journal();
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& message : notify->Received())
      if (message.find("results wait for the database") != std::string::npos) return true;
    return false;
  }));
  notify.reset();
  // The letters on their way when the pause began end; no other starts while it lasts.
  ASSERT_TRUE(WaitUntil([&] { return daemon.ConnectionsTo(smtp.Port()) == 0; }));
  const size_t sent = smtp.Count();
  EXPECT_FALSE(WaitUntil([&] { return smtp.Count() > sent; }, std::chrono::seconds(2)));
  // Paused at three refused outcomes, with at most two letters on their way then; a refusal comes
  // back a moment after its letter, so a few more may have gone: far from the whole batch.
  EXPECT_LT(sent, size_t(kDemoLetters + kClients) / 2);
  EXPECT_EQ(Results(db), 0);
  db.Sql("DROP TRIGGER refuse_results");
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters + kClients; })) << daemon.Journal();
  EXPECT_EQ(daemon.JournalCount("New letters resumed: the database records results again"), 1u);
  ExpectStatus0(daemon);
  EXPECT_EQ(Results(db), kDemoLetters + kClients);
  EXPECT_EQ(ClientsRecordedTwice(db), 0);
  ExpectOneLetterEach(smtp, kDemoLetters + kClients);
}

}  // namespace
}  // namespace qvn::e2e
