// The journal: line format, appending, whole lines from concurrent writers, and the files it refuses.
#include "base/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

}  // namespace
}  // namespace qvn
