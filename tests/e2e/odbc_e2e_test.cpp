// The real qvnmd reaching its database over ODBC: psqlODBC against PostgreSQL and SQLite's ODBC
// driver against a SQLite file, both registered in the system's odbcinst.ini as Debian installs
// them. Letters, results, stops and restarts are counted as for the native drivers.
#include <gtest/gtest.h>

#include <map>

#include "e2e_support.h"

namespace qvn::e2e {
namespace {

constexpr int kDemoLetters = 6;

// A mailing database reached through an ODBC connection string instead of its native server text;
// read and written by the tests through the same command-line clients.
class OverOdbc : public Database {
 public:
  explicit OverOdbc(std::unique_ptr<Database> inner, const std::string& password = "")
      : inner_(std::move(inner)), password_(password) {}
  std::string Tns() const override {
    const std::string native = inner_->Tns();
    const std::string pwd = password_.empty() ? "" : ";PWD=" + password_;
    if (native.starts_with("sqlite:")) return test::OdbcSqlite(native.substr(7)) + pwd;
    // "host=H port=P dbname=D", as PgDatabase gives it.
    auto value = [&](const std::string& key) {
      const size_t at = native.find(key + "=") + key.size() + 1;
      return native.substr(at, native.find(' ', at) - at);
    };
    return "odbc:DRIVER={PostgreSQL Unicode};SERVER=" + value("host") + ";PORT=" + value("port") +
           ";DATABASE=" + value("dbname") + pwd;
  }
  std::string User() const override { return inner_->User(); }
  std::string Sql(const std::string& sql) const override { return inner_->Sql(sql); }

 private:
  std::unique_ptr<Database> inner_;
  std::string password_;
};

std::unique_ptr<Database> OdbcDatabase(const std::string& backend, const PgCluster* cluster = nullptr) {
  if (backend == "sqlite") return std::make_unique<OverOdbc>(std::make_unique<SqliteDatabase>());
  return std::make_unique<OverOdbc>(std::make_unique<PgDatabase>(cluster));
}

void ExpectStatus0(Daemon& daemon) {
  std::optional<int> status = daemon.Stop();
  ASSERT_TRUE(status.has_value()) << "qvnmd did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << daemon.Err();
  EXPECT_EQ(daemon.Err().find("Sanitizer"), std::string::npos) << daemon.Err();  // ODBC's libraries included
}

void AddClient(const Database& db, int id) {
  db.Sql("INSERT INTO clients (client_id, wbc_name) VALUES (" + std::to_string(id) +
         ", 'New');"
         "INSERT INTO logins (login_id, client_id, wbl_login_md5, pass) VALUES (" +
         std::to_string(id + 1000) + ", " + std::to_string(id) +
         ", 'newbie', 'Nw4pass7');"
         "INSERT INTO client_emails (client_id, email) VALUES (" +
         std::to_string(id) + ", 'new" + std::to_string(id) + "@client.example')");
}

class OdbcDeliveryTest : public ::testing::TestWithParam<std::string> {};

// Every demo letter goes out once and is recorded; a stop and a restart mail the next login only.
TEST_P(OdbcDeliveryTest, EveryLoginIsMailedOnceAndAStopAndRestartMailOnlyTheNewOne) {
  std::unique_ptr<Database> db = OdbcDatabase(GetParam());
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.debug = 1;
  Daemon daemon(*db, s);
  ASSERT_TRUE(WaitUntil([&] { return Results(*db) >= kDemoLetters; })) << daemon.Journal();
  EXPECT_EQ(Results(*db, "code_err IS NULL"), kDemoLetters);
  ExpectStatus0(daemon);
  EXPECT_EQ(daemon.JournalCount("Error"), 0u) << daemon.Journal();

  AddClient(*db, 1100);
  daemon.Restart();
  ASSERT_TRUE(WaitUntil([&] { return Results(*db, "client_id = 1100") >= 1; })) << daemon.Journal();
  const size_t polls = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= polls + 2; })) << daemon.Journal();
  ExpectStatus0(daemon);
  EXPECT_EQ(Results(*db), kDemoLetters + 1);
  ExpectOneLetterEach(smtp, kDemoLetters + 1);
  // Cyrillic texts crossed the driver as UTF-16 and reached the letter as Windows-1251.
  const std::vector<Letter> letters = LettersTo(smtp, "new1100@client.example");
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_NE(letters[0].body.find("newbie"), std::string::npos) << letters[0].body;
  EXPECT_NE(letters[0].body.find("Пароль"), std::string::npos) << letters[0].body;
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcDeliveryTest, ::testing::Values("sqlite", "postgresql"));

// The server holds every letter while the daemon polls every second: nobody is mailed twice.
TEST(OdbcPostgresTest, APollWhileLettersAreInFlightMailsNobodyTwice) {
  std::unique_ptr<Database> db = OdbcDatabase("postgresql");
  test::SmtpOptions slow;
  slow.delaySeconds = 2.5;
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.debug = 1;
  Daemon daemon(*db, s);
  ASSERT_TRUE(WaitUntil([&] { return Results(*db) >= kDemoLetters; })) << daemon.Journal();
  const size_t polls = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= polls + 2; })) << daemon.Journal();
  ExpectStatus0(daemon);
  EXPECT_GE(polls, 2u) << "no poll came while the letters were held";
  EXPECT_EQ(Results(*db), kDemoLetters);
  ExpectOneLetterEach(smtp, kDemoLetters);
}

// PostgreSQL stops while the letters are on their way: the outcomes wait in the spool and the next
// start records them once the server is back; the pool reconnects through psqlODBC.
TEST(OdbcPostgresTest, OutcomesThePostgresServerCouldNotTakeSurviveARestart) {
  PgCluster cluster;
  std::unique_ptr<Database> db = OdbcDatabase("postgresql", &cluster);
  test::SmtpOptions slow;
  slow.delaySeconds = 5;
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.management = "StopGrace=8\r\n";
  s.debug = 1;
  Daemon daemon(*db, s);
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("found new login") >= 1; })) << daemon.Journal();
  cluster.Stop();
  ASSERT_TRUE(WaitUntil([&] { return smtp.Count() >= size_t(kDemoLetters); }));
  ExpectStatus0(daemon);
  EXPECT_EQ(daemon.JournalCount(", 0 sessions aborted, 6 results kept for the next start"), 1u) << daemon.Journal();

  cluster.Start();
  daemon.Restart();
  ASSERT_TRUE(WaitUntil([&] { return Results(*db) >= kDemoLetters; })) << daemon.Journal();
  const size_t polls = daemon.JournalCount("found new login");
  const size_t starts = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= starts + 2; })) << daemon.Journal();
  ExpectStatus0(daemon);
  EXPECT_EQ(daemon.JournalCount("found new login"), polls) << "a poll found logins already mailed";
  EXPECT_EQ(Results(*db), kDemoLetters);
  ExpectOneLetterEach(smtp, kDemoLetters);
}

// Two daemons on one database over psqlODBC: one mails, the other stands by and takes over when the
// first is killed, with no letter twice.
TEST(OdbcPostgresTest, ASecondDaemonStandsByAndTakesOver) {
  std::unique_ptr<Database> db = OdbcDatabase("postgresql");
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  Daemon first(*db, s);
  ASSERT_TRUE(WaitUntil([&] { return Results(*db) >= kDemoLetters; })) << first.Journal();
  Daemon second(*db, s);
  ASSERT_TRUE(WaitUntil([&] { return second.JournalCount("Standing by: another daemon is mailing") == 1; }))
      << second.Journal();
  first.Kill();
  AddClient(*db, 1100);
  ASSERT_TRUE(WaitUntil([&] { return Results(*db, "client_id = 1100") >= 1; })) << second.Journal();
  ExpectStatus0(second);
  EXPECT_EQ(Results(*db), kDemoLetters + 1);
  ExpectOneLetterEach(smtp, kDemoLetters + 1);
}

std::unique_ptr<test::Qvnmd> Check(const Database& db, const std::string& tns = "") {
  test::TempDir base;
  DaemonSettings s;
  s.tns = tns;
  WriteBaseFolder(base.path(), db, s);
  auto check = std::make_unique<test::Qvnmd>(std::vector<std::string>{"--base-dir", base.path(), "--check"});
  EXPECT_TRUE(check->Wait(std::chrono::seconds(60)).has_value()) << "--check did not end";
  EXPECT_EQ(check->Err().find("Sanitizer"), std::string::npos) << check->Err();
  return check;
}

// --check names the route (driver manager, driver, database and dialect) and passes every
// database step; the password in the connection string is never shown.
TEST(OdbcCheckTest, TheDatabaseStepsPassOverBothDriversAndNameTheRoute) {
  for (const char* backend : {"sqlite", "postgresql"}) {
    std::unique_ptr<Database> db = std::make_unique<OverOdbc>(
        backend == std::string("sqlite") ? std::unique_ptr<Database>(std::make_unique<SqliteDatabase>())
                                         : std::unique_ptr<Database>(std::make_unique<PgDatabase>()),
        "s3cret-pw");
    auto check = Check(*db);
    const std::string out = check->Out();
    for (const char* step :
         {"OK    database connect: ODBC: driver manager unixODBC", "OK    database schema", "OK    database dual",
          "OK    database configs", "OK    database pending", "OK    database procedures"})
      EXPECT_NE(out.find(step), std::string::npos) << step << " in " << out;
    EXPECT_NE(out.find(backend == std::string("sqlite") ? "dialect SQLite" : "dialect PostgreSQL"), std::string::npos)
        << out;
    EXPECT_NE(out.find("PWD=****"), std::string::npos) << out;
    EXPECT_EQ((out + check->Err()).find("s3cret-pw"), std::string::npos) << out;
  }
}

// A driver that is not registered fails the connect step with the ODBC state, the driver manager's
// text and the remedy, and never the password, not even in the warning about a comment on the line.
TEST(OdbcCheckTest, AnUnregisteredDriverFailsWithItsStateAndRemedy) {
  SqliteDatabase db;
  auto check = Check(db, "odbc:DRIVER={Oracle 21 ODBC driver};DBQ=db.example:1521/QVN;PWD=s3cret-pw ; a note");
  EXPECT_EQ(check->Wait(), 1);
  const std::string out = check->Out();
  EXPECT_NE(out.find("FAIL  database connect"), std::string::npos) << out;
  EXPECT_NE(out.find("[01000]"), std::string::npos) << out;
  EXPECT_NE(out.find("register it in /etc/odbcinst.ini"), std::string::npos) << out;
  EXPECT_NE(out.find("looks like a value with a comment"), std::string::npos) << out;
  EXPECT_EQ((out + check->Err()).find("s3cret-pw"), std::string::npos) << out;
}

}  // namespace
}  // namespace qvn::e2e
