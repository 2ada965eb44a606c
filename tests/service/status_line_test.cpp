// The status line systemd receives: the mailing's figures, and a journal failure kept in front of
// them until the journal works again. Read from a notify socket of the test's own.
#include "service/status_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "support/text_pattern.h"

namespace qvn {
namespace {

class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // The next message; the figures come from the sender's thread, so it is waited for (10 s at most).
  std::string Next() {
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "(none)";
  }

  test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(StatusLineTest, FiguresAndAJournalFailureInFrontOfThem) {
  MailingStatus s;
  EXPECT_EQ(StatusLine(s), "No poll yet; since start 0 accepted, 0 refused, 0 not connected");
  s.lastPoll = std::chrono::system_clock::now();
  s.nextPoll = s.lastPoll + std::chrono::seconds(30);
  s.found = 1;
  s.accepted = 12, s.refused = 2, s.notConnected = 1;
  const std::string figures = StatusLine(s);
  EXPECT_TRUE(test::MatchesDigits(
      figures,
      "Last poll ##:##:## found 1 login; since start 12 accepted, 2 refused, 1 not connected; next poll ##:##:##"))
      << figures;
  MailingStatus paused = s;
  paused.unrecordable = 7;
  EXPECT_EQ(StatusLine(paused), figures + "; new letters paused: 7 results wait for the database");

  PublishMailingStatus(s);
  EXPECT_EQ(Next(), "STATUS=" + figures);
  const std::string failure = "Error. Journal. Cannot write to \"/j\": No space left on device.";
  PublishJournalTrouble(failure);
  EXPECT_EQ(Next(), "STATUS=" + failure + " | " + figures);
  PublishMailingStatus(s);
  EXPECT_EQ(Next(), "STATUS=" + failure + " | " + figures) << "the failure stays while it lasts";
  PublishJournalTrouble("Journal writing works again; 3 lines were lost.");
  EXPECT_EQ(Next(), "STATUS=Journal writing works again; 3 lines were lost.");
  PublishMailingStatus(s);
  EXPECT_EQ(Next(), "STATUS=" + figures);
}

// At full rate the figures change thousands of times a second: systemd gets about one line a second,
// and the last one carries the last outcome.
TEST_F(StatusLineTest, FiguresGoOutAtMostOnceASecondAndTheLastAlways) {
  MailingStatus s;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) {
    ++s.accepted;
    PublishMailingStatus(s);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  const std::string last = "STATUS=" + StatusLine(s);
  std::vector<std::string> got;
  while (got.empty() || got.back() != last) {
    got.push_back(Next());
    ASSERT_NE(got.back(), "(none)") << ::testing::PrintToString(got);
  }
  // One at the first report, one a second while reporting went on, and the last.
  EXPECT_LE(got.size(), size_t(seconds.count()) + 3) << ::testing::PrintToString(got);
}

}  // namespace
}  // namespace qvn
