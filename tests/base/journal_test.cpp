// The journal: line format, appending, whole lines from concurrent writers, and the files it refuses.
#include "base/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "support/test_files.h"

namespace qvn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// True when `line` starts with "dd.mm.yyyy hh:mm:ss.zzz> " (25 characters).
bool HasStamp(const std::string& line) {
  const std::string shape = "00.00.0000 00:00:00.000> ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The lines of a journal text, each checked for its stamp and returned without it.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(HasStamp(line)) << line;
    messages.push_back(line.substr(std::min<size_t>(25, line.size())));
  }
  EXPECT_EQ(start, text.size()) << "the text ends with CR LF";
  return messages;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettings = Settings{};
    gSettings.FileName = dir_ / "QVNMD.jrn";
  }
  TempDir dir_;
};

std::string Today() {
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof text, "%d.%m.%Y", &local);
  return text;
}

TEST_F(JournalTest, AppendsStampedLinesAfterExistingContent) {
  WriteFile(gSettings.FileName, "old line\r\n");
  std::string before = Today();
  OpenJournal();
  WriteJournal("Execute");
  WriteJournal("");
  WriteJournal("\xCF\xE8\xF1\xFC\xEC\xEE");  // Windows-1251 text goes in as its bytes
  std::string after = Today();
  std::string text = ReadFile(gSettings.FileName);
  ASSERT_EQ(text.rfind("old line\r\n", 0), 0u);
  std::string lines = text.substr(10);
  EXPECT_EQ(Messages(lines), (std::vector<std::string>{"Execute", "", "\xCF\xE8\xF1\xFC\xEC\xEE"}));
  std::string day = lines.substr(0, 10);
  EXPECT_TRUE(day == before || day == after) << day;
}

TEST_F(JournalTest, ConcurrentWritersGiveWholeLines) {
  OpenJournal();
  const int kPerThread = 400;
  const std::string payload_a(3000, 'a'), payload_b(3000, 'b');
  auto writer = [&](const std::string& payload) {
    for (int i = 0; i < kPerThread; ++i) WriteJournal(payload);
  };
  std::thread a(writer, payload_a), b(writer, payload_b);
  a.join();
  b.join();
  std::string text = ReadFile(gSettings.FileName);
  std::vector<std::string> messages = Messages(text);
  EXPECT_EQ(messages.size(), 2u * kPerThread);
  for (size_t i = 0; i < messages.size(); ++i)
    ASSERT_TRUE(messages[i] == payload_a || messages[i] == payload_b) << "line " << i << " is broken";
}

TEST_F(JournalTest, RefusesAFileHeldByAnotherWriterOrAMissingFolder) {
  int fd = open(gSettings.FileName.c_str(), O_WRONLY | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // as a second daemon's journal would be held
  try {
    OpenJournal();
    FAIL() << "a journal held by another writer was opened";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Error. Creating journal file. Cannot open file \"" + gSettings.FileName +
                                         "\". The file is in use by another process");
  }
  close(fd);

  gSettings.FileName = dir_ / "no-such-folder/QVNMD.jrn";
  try {
    OpenJournal();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Error. Creating journal file. Cannot open file \"" + gSettings.FileName +
                                         "\". No such file or directory");
  }
  EXPECT_FALSE(test::Exists(dir_ / "no-such-folder")) << "the folder is not created";

  // A relative name is reported with the full path it resolved to.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  gSettings.FileName = "no-such-folder/QVNMD.jrn";
  std::string message;
  try {
    OpenJournal();
  } catch (const Error& e) {
    message = e.what();
  }
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(message, "Error. Creating journal file. Cannot open file \"" + dir_.path() +
                         "/no-such-folder/QVNMD.jrn\". No such file or directory");
}

// A new journal is 0640 whatever the umask (the adm group reads it); an existing one keeps its mode.
TEST_F(JournalTest, ANewFileIsReadableByItsGroup) {
  const mode_t old_mask = umask(077);  // as the unit's UMask=0077
  OpenJournal();
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(gSettings.FileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  gSettings.FileName = dir_ / "kept.jrn";
  WriteFile(gSettings.FileName, "");
  ASSERT_EQ(chmod(gSettings.FileName.c_str(), 0600), 0);
  OpenJournal();
  ASSERT_EQ(stat(gSettings.FileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// After the file was renamed (log rotation), reopening puts the following lines into a new file of
// the name; without a rename, or when the name cannot be opened, the open file is kept.
TEST_F(JournalTest, ReopenFollowsARename) {
  OpenJournal();
  WriteJournal("before");
  ReopenJournal();  // not renamed: the same file, no second lock taken on it
  WriteJournal("same file");
  const std::string rotated = dir_ / "QVNMD.jrn.1";
  ASSERT_EQ(rename(gSettings.FileName.c_str(), rotated.c_str()), 0);
  WriteJournal("still the old file");
  ReopenJournal();
  WriteJournal("after");
  EXPECT_EQ(Messages(ReadFile(rotated)), (std::vector<std::string>{"before", "same file", "still the old file"}));
  EXPECT_EQ(Messages(ReadFile(gSettings.FileName)), (std::vector<std::string>{"after"}));

  // The new file is locked as the first was: a second writer is refused.
  int fd = open(gSettings.FileName.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);

  const std::string name = gSettings.FileName;
  ASSERT_EQ(rename(name.c_str(), rotated.c_str()), 0);
  gSettings.FileName = dir_ / "gone/QVNMD.jrn";
  ReopenJournal();
  WriteJournal("kept writing");
  EXPECT_EQ(Messages(ReadFile(rotated)),
            (std::vector<std::string>{"after",
                                      "Error. Journal. Cannot reopen the journal; writing on to the file that was "
                                      "open. Error. Creating journal file. Cannot open file \"" +
                                          gSettings.FileName + "\". No such file or directory",
                                      "kept writing"}));
}

// Every line reaches the forwarder with its fields and a priority, also before the file is open.
TEST_F(JournalTest, ForwarderGetsEveryLineWithItsFields) {
  struct Entry {
    std::string message;
    JournalFields fields;
  };
  std::vector<Entry> got;
  SetJournalForwarder([&](std::string_view message, const JournalFields& fields) {
    got.push_back({std::string(message), fields});
  });
  WriteJournal("Error. Init QVN Mail Daemon. Unable to write to x");  // the file is not open yet
  OpenJournal();
  WriteJournal("Warning: SMTP password is sent without TLS");
  WriteJournal("two\r\nlines");
  JournalFields letter;
  letter.clientId = 1001;
  letter.address = "a@b.example";
  letter.smtpCode = 550;
  letter.smtpServer = "mail.example:25";
  WriteJournal("Error. x Invalid address: a@b.example  1001 Test", letter);
  JournalFields error;
  error.priority = 3;
  WriteJournal("told so", error);
  SetJournalForwarder(nullptr);
  WriteJournal("not forwarded");

  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].fields.priority, 3);
  EXPECT_EQ(got[1].fields.priority, 4);
  EXPECT_EQ(got[2].message, "two\\r\\nlines") << "as the file shows it";
  EXPECT_EQ(got[2].fields.priority, 6);
  EXPECT_EQ(got[3].fields.priority, 3);
  EXPECT_EQ(got[3].fields.clientId, 1001);
  EXPECT_EQ(got[3].fields.address, "a@b.example");
  EXPECT_EQ(got[3].fields.smtpCode, 550);
  EXPECT_EQ(got[3].fields.smtpServer, "mail.example:25");
  EXPECT_EQ(got[4].fields.priority, 3);
  EXPECT_EQ(Messages(ReadFile(gSettings.FileName)).size(), 5u) << "the file has its lines as before";
}

TEST(JournalPriority, FromTheText) {
  const std::pair<const char*, int> cases[] = {
      {"Error. QVN Thread: x", 3},       {"Database Error. Get Database. x", 3},
      {"7 ErrorCode = 10061 x", 3},      {"Fatal error", 3},
      {"Warning. Template x", 4},        {"Warning: TLS disabled", 4},
      {"QVN Mail Daemon started...", 6}, {"The message has been sent to \"a\".", 6},
  };
  for (const auto& [text, priority] : cases) EXPECT_EQ(JournalPriority(text), priority) << text;
}

}  // namespace
}  // namespace qvn
