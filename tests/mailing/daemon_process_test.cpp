// The daemon as a real process against the SQLite demo database: start-up, the poll, one letter per
// address handed to the gateway factory (here the recording one), the status recorded, and stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "base/cp1251.h"
#include "db/database.h"
#include "support/qvnmd.h"
#include "support/test_db.h"
#include "support/test_files.h"
#include "support/wait.h"

#ifdef QVNMD_RECORDING_PATH

namespace qvn {
namespace {

// Splits on each occurrence of `end` and keeps only the pieces followed by it, so a trailing piece
// without a terminator is dropped: "a\nb" gives {"a"}, "a\nb\n" gives {"a", "b"}, and empty text
// gives an empty vector.
std::vector<std::string> Lines(const std::string& text, const std::string& end) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size())
    lines.push_back(text.substr(start, at - start));
  return lines;
}

// Counts whole-line matches only; a message that merely contains `line` is not counted.
size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The query must name its single result column "v"; the value is read from the row the query
// stands on after Open.
int Scalar(db::Session& session, const std::string& sql) {
  db::Query query(session);
  query.SetSQL(sql);
  query.Open();
  return query.AsInteger("v");
}

// A base folder with the demo database, settings that poll every second and plain templates.
void PrepareBaseDir(const test::TempDir& base, const std::string& database, bool debug) {
  // The demo content is what the later expectations count: five logins to mail, six addresses, and
  // the texts of their letters.
  test::RunCreateDb("sqlite", database, /*demo=*/true);
  // IdleDelay=1 makes the daemon poll each second, and Debug=1 is written only when asked for;
  // there is no SMTP port because the recording build does not send.
  test::WriteFile(base / "QVNMD.ini",
                  std::string("[Management]\r\nMDEnabled=1\r\nIdleDelay=1\r\nIdleBetweenMailDelay=0\r\n") +
                      (debug ? "Debug=1\r\n" : "") + "[ORACLE]\r\nTNS=sqlite:" + database +
                      "\r\nCurrentSchema=QVN\r\nUser=\r\nPassword=\r\n"
                      "[Mail]\r\nSMTPHost=localhost\r\nMailSender=portal@example.com\r\n"
                      "MailSubject=Invitation\r\n");
  test::WriteFile(base / "qvnmdmailheader.txt", "Dear client,\n");
  test::WriteFile(base / "qvnmdmailfooter.txt", "Regards\n");
  test::WriteFile(base / "qvnmdmailinvalidfooter.txt", "Ask for a login\n");
}

TEST(DaemonProcessTest, MailsTheDemoDatabaseAndRecordsEachLetter) {
  test::TempDir base;
  const std::string database = base / "demo.db";
  PrepareBaseDir(base, database, /*debug=*/true);
  const std::string letters = base / "letters.txt";
  const std::string journal = base / "QVNMD.jrn";

  // The daemon binary at QVNMD_RECORDING_PATH writes each letter as one line into the file named
  // by QVN_RECORDED_LETTERS instead of sending it.
  test::Qvnmd daemon({"--base-dir", base.path()}, {"QVN_RECORDED_LETTERS=" + letters}, QVNMD_RECORDING_PATH);
  // One batch, then at least one poll that finds nothing left to mail.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<std::string> messages = test::JournalMessages(journal);
    // The wait ends only when exactly one batch of five was found and the poll has gone on running
    // afterwards, so a second batch of the same logins would have had time to appear.
    return CountOf(messages, "found new login: 5") == 1 && CountOf(messages, "start") >= 3;
  })) << test::ReadFile(journal)
      << daemon.Err();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Err();

  std::vector<std::string> messages = test::JournalMessages(journal);
  EXPECT_EQ(CountOf(messages, "found new login: 5"), 1u);
  // Any other line beginning "found new login" would mean a later poll found the mailed logins
  // again.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("found new login", 0) == 0; }),
            1);
  // Journal messages are stored in CP1251, so the expected Russian text is converted before it is
  // compared.
  EXPECT_EQ(CountOf(messages, Utf8ToCp1251("Письмо по адресу \"info@romashka.example\" отправлено. Тема: "
                                           "\"Invitation\". ID=1001")),
            1u);
  // Nothing may be journaled after the stop message.
  EXPECT_EQ(messages.back(), "QVN Mail Daemon stopped...");

  // Six letters for five logins, because client 1003 has two addresses and each address gets its
  // own letter.
  std::vector<std::string> recorded = Lines(test::ReadFile(letters), "\n");
  ASSERT_EQ(recorded.size(), 6u);
  const std::string expected[] = {"info@romashka.example\t1001\t",      "petrov@mail.example\t1002\t",
                                  "office@azs-service.example\t1003\t", "buh@azs-service.example\t1003\t",
                                  "sidorova@mail.example\t1004\t",      "vector@tk-vector.example\t1005\t"};
  // rfind(prefix, 0) == 0 tests that each line starts with address, tab, id and tab, in the order
  // the logins were polled.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(recorded[i].rfind(expected[i], 0), 0u) << recorded[i];
  // The body's lines are joined by "|"; a client with a login gets its name, login, password and
  // block date between the header and footer texts.
  EXPECT_EQ(recorded[0], Utf8ToCp1251("info@romashka.example\t1001\tDear client,| Наименование клиента: ООО "
                                      "\"Ромашка\" | Ваш логин romashka | Пароль Rm7kq2Tz  Дата блокировки: "
                                      "30.06.2027|Regards"));
  // A client without a login gets the invalid footer text in place of the login lines, still
  // followed by the footer.
  EXPECT_EQ(recorded[4], Utf8ToCp1251("sidorova@mail.example\t1004\tDear client,|Наименование клиента: "
                                      "Сидорова Анна Викторовна|Ask for a login|Regards"));

  db::Session session;
  session.SetServer("sqlite:" + database);
  session.Connect();
  // One outcome row without an error code for each of the six letters.
  EXPECT_EQ(Scalar(session, "select count(*) as v from mail_results where code_err is null"), 6);
  // invitation_sent_at is set per client, so the two letters of client 1003 mark it only once.
  EXPECT_EQ(Scalar(session, "select count(*) as v from clients where invitation_sent_at is not null"), 5);
}

// The outcomes recorded in the database file at `database` now, or -1 while it cannot be read.
int RecordedOutcomes(const std::string& database) {
  // Any exception, as while the file is deleted or half created, yields -1, which keeps WaitUntil
  // polling instead of failing the test.
  try {
    db::Session session;
    session.SetServer("sqlite:" + database);
    session.Connect();
    return Scalar(session, "select count(*) as v from mail_results where code_err is null");
  } catch (const std::exception&) {
    return -1;
  }
}

// A database file deleted and made anew while the daemon runs: the pooled sessions reopen the path, so
// the new file is read and the outcomes go into it, never into the unlinked one.
TEST(DaemonProcessTest, ASqliteFileDeletedAndRecreatedIsReopenedAndItsOutcomesRecorded) {
  test::TempDir base;
  const std::string database = base / "demo.db";
  PrepareBaseDir(base, database, /*debug=*/false);
  const std::string letters = base / "letters.txt";
  const std::string journal = base / "QVNMD.jrn";

  test::Qvnmd daemon({"--base-dir", base.path()}, {"QVN_RECORDED_LETTERS=" + letters}, QVNMD_RECORDING_PATH);
  ASSERT_TRUE(test::WaitUntil([&] { return RecordedOutcomes(database) == 6; }, std::chrono::seconds(60)))
      << test::ReadFile(journal) << daemon.Err();

  // The -wal and -shm files go with the database, so the new file starts without the old file's
  // log.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
  // The new demo file has the same six addresses pending again, so reaching 6 once more can only
  // come from outcomes written into this file.
  test::RunCreateDb("sqlite", database, /*demo=*/true);
  ASSERT_TRUE(test::WaitUntil([&] { return RecordedOutcomes(database) == 6; }, std::chrono::seconds(60)))
      << "the new file's logins were never mailed\n"
      << test::ReadFile(journal) << daemon.Err();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Err();

  std::vector<std::string> messages = test::JournalMessages(journal);
  // The message is matched only up to "was ", leaving the rest of its wording unchecked.
  const std::string reopened = "Database Error. Get Database. SQLite database file \"" + database + "\" was ";
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.starts_with(reopened);
  })) << test::ReadFile(journal);
  // Twelve recorded letters: six from each file, none skipped and none sent twice.
  EXPECT_EQ(Lines(test::ReadFile(letters), "\n").size(), 12u) << "each file's six letters, once";
}

}  // namespace
}  // namespace qvn

#endif
