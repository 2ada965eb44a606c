// The journal: line format, appending, whole lines from concurrent writers, and the files it refuses.
#include "service/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "service/error.h"
#include "service/settings.h"
#include "test_files.h"

namespace qvn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Matches the 25-byte stamp: day.month.year, hours:minutes:seconds.milliseconds, then "> ".
const std::string kStamp = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}> )";

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global settings are reset before each test, so only the journal path points into this
    // test's folder.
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
  // Today's date in the stamp's day.month.year form.
  strftime(text, sizeof text, "%d.%m.%Y", &local);
  return text;
}

TEST_F(JournalTest, AppendsStampedLinesAfterExistingContent) {
  WriteFile(gSettings.FileName, "old line\r\n");
  // Dates from before and after the writes, so a run that crosses midnight still passes.
  std::string before = Today();
  OpenJournal();
  WriteJournal("Execute");
  // An empty message still gets a stamped line of its own.
  WriteJournal("");
  WriteJournal("\xCF\xE8\xF1\xFC\xEC\xEE");  // Windows-1251 text goes in as its bytes
  std::string after = Today();
  std::string text = ReadFile(gSettings.FileName);
  // rfind at position 0 tests that the file starts with its old content.
  ASSERT_EQ(text.rfind("old line\r\n", 0), 0u);
  // 10 is the length of "old line\r\n".
  std::string lines = text.substr(10);
  EXPECT_TRUE(std::regex_match(lines, std::regex(kStamp + "Execute\r\n" + kStamp + "\r\n" + kStamp +
                                                 "\xCF\xE8\xF1\xFC\xEC\xEE\r\n")))
      << lines;
  std::string day = lines.substr(0, 10);
  EXPECT_TRUE(day == before || day == after) << day;
}

TEST_F(JournalTest, ConcurrentWritersGiveWholeLines) {
  OpenJournal();
  const int kPerThread = 400;
  // Each line is 3025 bytes, far longer than a short write would need, so lines interleaved by the
  // two threads would show.
  const std::string payload_a(3000, 'a'), payload_b(3000, 'b');
  auto writer = [&](const std::string& payload) {
    for (int i = 0; i < kPerThread; ++i) WriteJournal(payload);
  };
  std::thread a(writer, payload_a), b(writer, payload_b);
  a.join();
  b.join();
  std::string text = ReadFile(gSettings.FileName);
  const std::regex stamp(kStamp);
  int count = 0;
  size_t start = 0;
  // Walks the CRLF-ended lines; after the loop, start must equal the file's size, which means no
  // partial tail.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2, ++count) {
    std::string line = text.substr(start, end - start);
    ASSERT_EQ(line.size(), 25u + 3000u) << "line " << count;
    ASSERT_TRUE(std::regex_match(line.substr(0, 25), stamp)) << "line " << count;
    std::string message = line.substr(25);
    ASSERT_TRUE(message == payload_a || message == payload_b) << "line " << count;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(count, 2 * kPerThread);
}

TEST_F(JournalTest, RefusesAFileHeldByAnotherWriterOrAMissingFolder) {
  int fd = open(gSettings.FileName.c_str(), O_WRONLY | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  // A non-blocking exclusive flock held by this process; OpenJournal must find the file locked and
  // throw.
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
  // OpenJournal must fail without creating the missing folder.
  EXPECT_FALSE(test::Exists(dir_ / "no-such-folder")) << "the folder is not created";
}

}  // namespace
}  // namespace qvn
