// The worker against a view read before a commit: a letter on its way when a poll reads the view,
// and recorded before that row's turn in the batch, must not go out again. The simulated clock
// holds the worker between the read and the row's turn while the test records the outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/strings.h"
#include "fake_clock.h"
#include "mailing/mailing_status.h"
#include "mailing/qvn_thread.h"
#include "mailing/templates.h"
#include "mailing_db.h"
#include "mailing_support.h"
#include "support/wait.h"

namespace qvn {
namespace {

using test::At;
using test::Backend;

class WorkerSnapshotTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QVN_REQUIRE_BACKEND(GetParam());
    db_ = std::make_unique<test::MailingDb>(GetParam());
    gMsg = BuiltInMessageStrings();
    HeaderText = FooterText = InvalidFooterText = test::Shared("");
    gSettings.IdleDelay = 10;
    gSettings.IdleBetweenMailDelay = 10;
    gSettings.Debug = 1;
    // The figures count since the process started: the first report, a poll's, sets the base.
    SetMailingStatusHook([this](const MailingStatus& status) {
      if (!base_) base_ = status.accepted;
      accepted_ = status.accepted - *base_;
    });
  }
  void TearDown() override {
    if (worker_) {
      worker_->Terminate();
      clock_->Release();
      worker_->WaitFor();
      worker_.reset();
    }
    SetMailingStatusHook(nullptr);
    db_.reset();
  }
  std::string Journal() {
    std::string text;
    for (const std::string& line : journal_.Lines()) text += line + "\n";
    return text;
  }
  size_t LettersTo(int32_t id) {
    size_t n = 0;
    for (size_t i = 0; i < gateways_.Count(); ++i) n += gateways_.At(i).invitation().Id() == id;
    return n;
  }

  test::TempDir dir_;
  test::JournalFile journal_{dir_};
  std::unique_ptr<test::MailingDb> db_;
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  test::GatewayRecorder gateways_;
  std::optional<uint64_t> base_;  // touched by the hook alone
  std::atomic<uint64_t> accepted_{0};
  std::unique_ptr<TQVNThread> worker_;
};

TEST_P(WorkerSnapshotTest, ALetterRecordedAfterTheReadIsNotSentAgain) {
  for (int id = 1; id <= 2; ++id) {
    db_->Client(id, "Client " + std::to_string(id), "2027-06-30 00:00:00");
    db_->Login(100 + id, id, "login" + std::to_string(id), "pass" + std::to_string(id));
    db_->Email(id, "c" + std::to_string(id) + "@x.ru");
  }
  gateways_.HoldLetters();
  worker_ = std::make_unique<TQVNThread>(clock_);
  // A PostgreSQL lock can be lost, so the worker waits before its first poll after taking it.
  const double lag = GetParam() == Backend::PostgreSQL ? 3 : 0;
  // The first poll mails client 1 at once and client 2 ten seconds later; both stay on their way.
  ASSERT_TRUE(clock_->RunUntil(At(lag + 15)));
  ASSERT_EQ(gateways_.Count(), 2u);
  // The second poll reads both rows while both letters travel; client 2's turn comes at lag + 30.
  ASSERT_TRUE(clock_->RunUntil(At(lag + 25)));
  ASSERT_EQ(journal_.Count("found new login: 2"), 2u);
  // Between the read and that turn, client 2's letter is accepted and its outcome committed.
  gateways_.Finish(1, /*sent=*/true);
  ASSERT_TRUE(test::WaitUntil([&] { return accepted_ == 1; }, std::chrono::seconds(20))) << Journal();
  ASSERT_EQ(db_->Count("select count(*) as v from mail_results where client_id = 2"), 1);
  ASSERT_TRUE(clock_->RunUntil(At(lag + 45)));  // client 2's turn, then the next poll
  EXPECT_EQ(LettersTo(2), 1u);
  EXPECT_EQ(LettersTo(1), 1u);
  EXPECT_EQ(journal_.Count("found new login: 1"), 1u);  // only client 1, still on its way
  EXPECT_EQ(db_->Count("select count(*) as v from mail_results where client_id = 2"), 1);
  gateways_.Finish(0, /*sent=*/true);  // so the stop has no letter to wait for
  EXPECT_TRUE(test::WaitUntil([&] { return accepted_ == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Drivers, WorkerSnapshotTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         test::BackendName);

}  // namespace
}  // namespace qvn
