// The real qvnmd where outcomes cannot be recorded at once, and where an address cannot go out as it
// stands: a SQLite file write-locked through a stop and a kill -9, spool lines cut, forged and
// repeated, a spool that finds no room on the disk, and addresses outside ASCII, too long, or not
// mailboxes at all. Each test counts the letters per recipient at a real SMTP server and the result
// rows per client in the database.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>

#include "e2e_support.h"

namespace qvn::e2e {
namespace {

constexpr int kDemoLetters = 6;

// Every demo client has exactly one result row per address.
void ExpectOneResultPerAddress(const Database& db) {
  EXPECT_EQ(db.Sql("SELECT client_id, count(*) FROM mail_results GROUP BY client_id ORDER BY client_id"),
            "1001|1\n1002|1\n1003|2\n1004|1\n1005|1\n");
}

// Another program holding the SQLite file's write lock until Release (or its end).
class WriteLock {
 public:
  explicit WriteLock(const std::string& file)
      : holder_({"/usr/bin/python3", "-c",
                 "import sqlite3, sys, time\n"
                 "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                 "c.execute('BEGIN IMMEDIATE')\n"
                 "print('locked', flush=True)\n"
                 "time.sleep(600)\n",
                 file}) {
    if (!WaitUntil([&] { return holder_.Out().find("locked") != std::string::npos; }))
      throw std::runtime_error("the write lock was not taken: " + holder_.Err());
  }
  void Release() { holder_.Stop(SIGKILL); }

 private:
  test::Process holder_;
};

std::string SqliteFileOf(const SqliteDatabase& db) { return db.Tns().substr(std::string("sqlite:").size()); }

// The file locked while the letters travel: the stop, with StopGrace=2, ends within StopGrace + 10 s
// and keeps the outcomes; a start with the file still locked keeps the spool while it cannot record
// it, so a kill -9 loses nothing; once the lock is gone every outcome is recorded once and nobody is
// mailed twice.
TEST(OutcomeSpoolE2eTest, AStopWithTheDatabaseLockedIsBoundedAndTheSpoolOutlivesAKill) {
  SqliteDatabase db;
  test::SmtpOptions slow;
  slow.delaySeconds = 2;
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.management = "StopGrace=2\r\n";
  s.debug = 1;
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("found new login") >= 1; })) << daemon.Journal();
  auto lock = std::make_unique<WriteLock>(SqliteFileOf(db));
  ASSERT_TRUE(WaitUntil([&] { return smtp.Count() >= size_t(kDemoLetters); }));
  const auto stopStarted = std::chrono::steady_clock::now();
  std::optional<int> status = daemon.Stop();
  const auto stopTook = std::chrono::steady_clock::now() - stopStarted;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << daemon.Err();
  EXPECT_LT(stopTook, std::chrono::seconds(2 + 10)) << "the stop outlasted StopGrace + 10 s";
  RecordProperty("stop_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()));
  EXPECT_EQ(daemon.JournalCount(", 6 results kept for the next start"), 1u) << daemon.Journal();
  const std::string spool = daemon.Base() + "/QVNMD.outcomes";
  const std::string kept = test::ReadFile(spool);

  daemon.Restart();
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("Recording 6 results kept by the last stop") == 1; }))
      << daemon.Journal();
  daemon.Kill();
  EXPECT_EQ(test::ReadFile(spool), kept) << "the spool went before its outcomes were committed";
  EXPECT_EQ(Results(db), 0);

  lock->Release();
  daemon.Restart();
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters && !std::filesystem::exists(spool); }))
      << daemon.Journal();
  const size_t starts = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= starts + 2; })) << daemon.Journal();
  EXPECT_EQ(daemon.Stop(), 0);
  ExpectOneResultPerAddress(db);
  ExpectOneLetterEach(smtp, kDemoLetters);
}

// A spool line as a stop writes it: CRC-32 of the outcome, a space, the outcome.
std::string SpoolLine(const std::string& outcome) {
  return test::Shell(
             "/usr/bin/python3 -c 'import sys, zlib; print(\"%08x\" % zlib.crc32(sys.argv[1].encode()), end=\"\")' " +
             test::ShellQuote(outcome)) +
         " " + outcome + "\r\n";
}

// A spool left by a stop and damaged since: a line changed by hand, a line repeated, a last line
// cut short; and a line for a client the database no longer has. The good lines are recorded once,
// each bad one is journaled by its number, the clients of the bad ones are mailed as if never
// spooled, and the unknown client's line goes to the .rejected file instead of round after round.
TEST(OutcomeSpoolE2eTest, ACutAForgedAndARepeatedSpoolLineRecordNothingWrong) {
  SqliteDatabase db;
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.debug = 1;
  s.management = "StopGrace=2\r\n";  // the unknown client's outcome is waited for that long
  std::string forged = SpoolLine("sent 1002 0 petrov@mail.example");
  forged.replace(forged.find("1002"), 4, "1005");
  const std::string repeated = SpoolLine("sent 1001 0 info@romashka.example");
  const std::string cut = SpoolLine("sent 1004 0 sidorova@mail.example");
  const std::string unknown = SpoolLine("sent 9999 0 nobody@x.example");
  Daemon daemon(db, s, {}, [&](const std::string& base) {
    test::WriteFile(base + "/QVNMD.outcomes", repeated + forged + repeated + unknown + cut.substr(0, cut.size() - 8));
  });
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters; })) << daemon.Journal();
  const size_t starts = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= starts + 2; })) << daemon.Journal();
  EXPECT_EQ(daemon.Stop(), 0);
  const std::string spool = daemon.Base() + "/QVNMD.outcomes";
  EXPECT_EQ(daemon.JournalCount("Unreadable line 2 in " + spool + " skipped: its check does not match"), 1u)
      << daemon.Journal();
  EXPECT_EQ(daemon.JournalCount("Repeated line 3 in " + spool + " skipped"), 1u);
  EXPECT_EQ(daemon.JournalCount("Unreadable line 5 in " + spool + " skipped: it is cut short"), 1u);
  EXPECT_EQ(daemon.JournalCount("Result set aside in " + spool +
                                ".rejected: the database refused it again. ID: 9999 nobody@x.example sent"),
            1u);
  EXPECT_FALSE(std::filesystem::exists(spool));
  const std::string rejected = test::ReadFile(spool + ".rejected");
  EXPECT_NE(rejected.find(unknown), std::string::npos) << rejected;
  EXPECT_NE(rejected.find(forged), std::string::npos) << rejected;
  ExpectOneResultPerAddress(db);
  // 1001's letter was spooled: only the others were mailed, once each.
  std::map<std::string, int> letters = LettersPerRecipient(smtp);
  EXPECT_EQ(letters.count("info@romashka.example"), 0u);
  ExpectOneLetterEach(smtp, kDemoLetters - 1);
}

// Room for the spool runs out at the stop: every outcome that could not be kept is journaled and
// printed, the stop still says "Stopping", and the exit status is not 0.
TEST(OutcomeSpoolE2eTest, ASpoolWithoutRoomIsReportedOutcomeByOutcome) {
  SqliteDatabase db;
  test::SmtpOptions slow;
  slow.delaySeconds = 1;
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.management = "StopGrace=2\r\n";
  s.debug = 1;
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("found new login") >= 1; })) << daemon.Journal();
  WriteLock lock(SqliteFileOf(db));
  ASSERT_TRUE(WaitUntil([&] { return smtp.Count() >= size_t(kDemoLetters); }));
  // A small file system over the base folder, filled; the journal stays on the folder beneath it,
  // through the daemon's open descriptor. Without the right to mount, the spool's temporary file is
  // a device that is always full.
  const std::string base = daemon.Base();
  const bool mounted = mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64k") == 0;
  if (mounted) {
    test::RunShell("dd if=/dev/zero of=" + test::ShellQuote(base + "/filler") + " bs=4k 2>/dev/null");
  } else {
    ASSERT_EQ(mknod((base + "/QVNMD.outcomes.new").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0)
        << "neither a tmpfs nor a device node can be made here";
  }
  std::optional<int> status = daemon.Stop();
  if (mounted) umount(base.c_str());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err = daemon.Err();
  EXPECT_NE(err.find("Error. Cannot keep 6 results for the next start: Cannot write "), std::string::npos) << err;
  for (const char* line :
       {"Result lost. ID: 1001 info@romashka.example sent", "Result lost. ID: 1002 petrov@mail.example sent",
        "Result lost. ID: 1003 buh@azs-service.example sent"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(daemon.JournalCount(line), 1u) << daemon.Journal();
  }
  EXPECT_EQ(daemon.JournalCount(" sessions aborted, 0 results kept for the next start"), 1u) << daemon.Journal();
  EXPECT_EQ(Results(db), 0);
  ExpectOneLetterEach(smtp, kDemoLetters);
}

// Addresses the daemon must not rewrite: one outside the code page, one of 300 octets, a token that
// is a parameter. Each is refused before any session and recorded with 553; the good addresses
// beside them are mailed once; nothing goes out as "RCPT TO:<>" or with a changed mailbox.
TEST(OutcomeSpoolE2eTest, AddressesThatCannotGoOutAsTheyStandAreRefusedAndRecorded) {
  SqliteDatabase db;
  const std::string longAddress = std::string(290, 'a') + "@x.example";  // 300 octets
  db.Sql(
      "PRAGMA ignore_check_constraints = 1;"
      "INSERT INTO clients (client_id, emitent_number, filial_number, wbc_petrol_id, wbc_petrol_type_id,"
      " clientislnr, clientisbonus, wbc_name) VALUES (1006, 1, 1, 6, 1, 0, 0, 'A'), (1007, 1, 1, 7, 1, 0, 0, 'B'),"
      " (1008, 1, 1, 8, 1, 0, 0, 'C');"
      "INSERT INTO client_emails (client_id, email) VALUES (1006, 'üser13@x.example'), (1006, 'ok6@x.example'),"
      " (1007, '" +
      longAddress + "'), (1008, 'n8@x.example NOTIFY=NEVER');");
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.debug = 1;
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return Results(db) >= kDemoLetters + 5; })) << daemon.Journal();
  const size_t starts = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= starts + 2; })) << daemon.Journal();
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_EQ(db.Sql("SELECT client_id, coalesce(code_err, 0) FROM mail_results WHERE client_id > 1005"
                   " ORDER BY client_id, code_err"),
            "1006|0\n1006|553\n1007|553\n1008|0\n1008|553\n");
  std::map<std::string, int> letters = LettersPerRecipient(smtp);
  EXPECT_EQ(letters["ok6@x.example"], 1);
  EXPECT_EQ(letters["n8@x.example"], 1);
  ExpectOneLetterEach(smtp, kDemoLetters + 2);  // nothing else: no "?ser13", no empty recipient
  EXPECT_EQ(daemon.JournalCount("Error. Address refused before sending (553): it has a character the code page "
                                "could not hold (\"?\"): ?ser13@x.example ID: "),
            1u)
      << daemon.Journal();
  EXPECT_EQ(daemon.JournalCount("Error. Address refused before sending (553): it is longer than the 256 octets a "
                                "path may have: " +
                                longAddress),
            1u);
  EXPECT_EQ(daemon.JournalCount("Error. Address refused before sending (553): it is not a mailbox: NOTIFY=NEVER"), 1u);
}

// A SQLite database of its own on a small file system mounted for the test (4 MiB, as the issue's).
class SqliteOnSmallDisk : public Database {
 public:
  SqliteOnSmallDisk() : path_(dir_ / "qvn.db") {
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4m") == 0;
    if (mounted_) test::RunCreateDb("sqlite", path_, /*demo=*/true);
  }
  ~SqliteOnSmallDisk() override {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Folder() const { return dir_.path(); }
  const std::string& Path() const { return path_; }
  std::string Tns() const override { return "sqlite:" + path_; }
  std::string User() const override { return "QVN"; }
  std::string Sql(const std::string& sql) const override {
    return test::Shell("sqlite3 -batch -cmd '.timeout 10000' " + test::ShellQuote(path_) + " " + test::ShellQuote(sql));
  }

 private:
  test::TempDir dir_;
  std::string path_;
  bool mounted_ = false;
};

// The database's disk fills while 300 letters travel: no outcome can be written. Once room is made
// the backlog goes in (in batches, not one transaction each with pauses of up to a minute), the
// write-ahead log is cut back, and every client has one letter and one result.
TEST(OutcomeSpoolE2eTest, AfterAFullDiskEveryOutcomeIsRecordedAndTheLogCutBack) {
  SqliteOnSmallDisk db;
  if (!db.Mounted()) GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  db.Sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
      " INSERT INTO clients (client_id, emitent_number, filial_number, wbc_petrol_id, wbc_petrol_type_id,"
      " clientislnr, clientisbonus, wbc_name) SELECT 5000 + i, 1, 1, i, 1, 0, 0, 'C' FROM n;"
      "INSERT INTO client_emails (client_id, email) SELECT client_id, 'c' || client_id || '@x.example'"
      " FROM clients WHERE client_id > 5000;");
  const int letters = kDemoLetters + 300;
  test::SmtpOptions slow;
  slow.delaySeconds = 1;
  SmtpServer smtp(slow);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.debug = 1;
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("found new login") >= 1; })) << daemon.Journal();
  const std::string filler = db.Folder() + "/filler";
  test::RunShell("dd if=/dev/zero of=" + test::ShellQuote(filler) + " bs=4k 2>/dev/null");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("Error. Set Send Mail Result: ") >= 1; })) << daemon.Journal();
  // The batch pauses once MaxGateways outcomes wait; those wait for room.
  ASSERT_TRUE(WaitUntil([&] { return smtp.Count() >= 32; }));
  const int stuck = int(smtp.Count()) - Results(db);
  std::filesystem::remove(filler);
  // The log is cut back once the backlog is in, and grows again with the letters after it, by how
  // many batches they take (more on a slow build): its smallest size from here on tells. Without
  // the cut it never shrinks below the megabytes the full disk left in it.
  uintmax_t smallestLog = UINTMAX_MAX;
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(db.Path() + "-wal", ec);
    if (!ec) smallestLog = std::min(smallestLog, size);
    return Results(db) >= letters;
  })) << daemon.Journal();
  ASSERT_TRUE(WaitUntil([&] { return smtp.Count() >= size_t(letters); }));
  EXPECT_LT(smallestLog, 1u << 20) << "the write-ahead log was not cut back";
  EXPECT_EQ(daemon.Stop(), 0);
  RecordProperty("stuck_while_full", stuck);
  EXPECT_GT(stuck, 0) << "the disk was not full while outcomes came back";
  EXPECT_EQ(Results(db), letters);
  EXPECT_EQ(Results(db, "code_err IS NOT NULL"), 0);
  EXPECT_EQ(db.Sql("SELECT count(*) FROM (SELECT client_id FROM mail_results WHERE client_id > 5000"
                   " GROUP BY client_id HAVING count(*) = 1)"),
            "300\n");
  ExpectOneLetterEach(smtp, letters);
}

// The lock file beside the SQLite database is never followed through a symbolic link (the daemon
// may run as root): the daemon says why it does not mail, and the link's target stays as it was.
TEST(OutcomeSpoolE2eTest, ALockFileThatIsASymbolicLinkIsRefused) {
  SqliteDatabase db;
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  const std::string lock = SqliteFileOf(db) + ".lock";
  test::TempDir elsewhere;
  const std::string target = elsewhere / "target";
  test::WriteFile(target, "precious");
  std::filesystem::create_symlink(target, lock);
  Daemon daemon(db, s);
  const std::string line =
      "Error. QVN Thread: Cannot open " + lock + ": it is a symbolic link, which the daemon does not follow";
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount(line) == 1; })) << daemon.Journal();
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_EQ(test::ReadFile(target), "precious");
  EXPECT_EQ(smtp.Count(), 0u);
  EXPECT_EQ(Results(db), 0);
}

// --check warns when the base folder has less room than a spool of MaxGateways results needs.
TEST(OutcomeSpoolE2eTest, CheckWarnsWhenTheBaseFolderHasNoRoomForTheSpool) {
  SqliteDatabase db;
  DaemonSettings s;
  s.management = "MaxGateways=1000\r\n";
  test::TempDir base;
  if (mount("tmpfs", base.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  WriteBaseFolder(base.path(), db, s);
  test::Qvnmd roomy({"--base-dir", base.path(), "--check"});
  roomy.Wait();
  test::RunShell("dd if=/dev/zero of=" + test::ShellQuote(base / "filler") + " bs=4k 2>/dev/null");
  test::Qvnmd full({"--base-dir", base.path(), "--check"});
  full.Wait();
  umount(base.path().c_str());
  EXPECT_EQ(roomy.Out().find("WARN  spool"), std::string::npos) << roomy.Out();
  const std::string out = full.Out();
  EXPECT_NE(out.find("WARN  spool: " + base.path() + "/ has "), std::string::npos) << out;
  EXPECT_NE(out.find(" bytes free, less than the 300000 bytes a spool of MaxGateways=1000 results may need - make room "
                     "on its file system"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace qvn::e2e
