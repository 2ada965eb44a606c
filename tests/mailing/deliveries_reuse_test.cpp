// The deliveries with connection reuse, the test playing the sessions through the recording gateway:
// letters that find every session busy wait in the queue, a session takes them and records each
// under its own client and address (its lines too), a letter given back goes first again, and the
// stop, a lost lock or a session that cannot start leave no letter claimed and none recorded twice.
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/strings.h"
#include "mailing/deliveries.h"
#include "mailing/invitation.h"
#include "mailing/mail_login.h"
#include "mailing/templates.h"
#include "mailing_db.h"
#include "mailing_support.h"
#include "support/wait.h"

namespace qvn {
namespace {

using test::Backend;

class DeliveriesReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gMsg = BuiltInMessageStrings();
    HeaderText = test::Shared("Header\r\n");
    FooterText = test::Shared("Footer\r\n");
    InvalidFooterText = test::Shared("Invalid\r\n");
    for (int id = 1; id <= 5; ++id) {
      db_.Client(id, "Client " + std::to_string(id), "2027-06-30 00:00:00");
      db_.Login(100 + id, id, "login" + std::to_string(id), "pass" + std::to_string(id));
    }
    recorder_.HoldLetters();
    deliveries_.SetLettersPerSession(3);
    deliveries_.SetStartCheck([this] { return startAllowed_; });
  }
  void TearDown() override { HeaderText = FooterText = InvalidFooterText = test::Shared(""); }

  // Mails client `id` at c<id>@x.ru, as the worker mails one row.
  void Mail(int id) {
    test::LoginRow row;
    row.client_id = id;
    row.email = Address(id);
    PendingLogins table = test::TableOf({row});
    MailLogin(table, -1, false, deliveries_);
  }
  static std::string Address(int id) { return "c" + std::to_string(id) + "@x.ru"; }
  static int32_t IdOf(const TLetter& letter) { return dynamic_cast<const TInvitation&>(letter).Id(); }
  // "<client>:<sent>/<refused>" for each client with a recorded outcome, once every outcome is written.
  std::string Recorded() {
    EXPECT_TRUE(test::WaitUntil([&] { return deliveries_.Unrecorded() == 0; }));
    std::string all;
    for (int id = 1; id <= 5; ++id) {
      const std::string client = " and client_id = " + std::to_string(id);
      const int sent = db_.Count("select count(*) as v from mail_results where code_err is null" + client);
      const int refused = db_.Count("select count(*) as v from mail_results where code_err is not null" + client);
      if (sent || refused) all += std::to_string(id) + ":" + std::to_string(sent) + "/" + std::to_string(refused) + " ";
    }
    return all;
  }

  test::TempDir dir_;
  test::JournalFile journal_{dir_};
  test::MailingDb db_{Backend::SQLite};
  test::GatewayRecorder recorder_;
  bool startAllowed_ = true;
  bool stop_ = false;
  // Two sessions, each carrying up to three letters: two more letters may wait.
  Deliveries deliveries_{2, [this] { return stop_; }};
};

TEST_F(DeliveriesReuseTest, WaitingLettersAreTakenBySessionsAndRecordedUnderTheirOwnClients) {
  for (int id = 1; id <= 4; ++id) Mail(id);
  ASSERT_EQ(recorder_.Count(), 2u) << "two sessions; the third and fourth letters wait";
  EXPECT_EQ(deliveries_.InFlight().Size(), 4u);
  EXPECT_EQ(recorder_.At(0).letters_per_session, 3);
  test::RecordedGateway& first = recorder_.At(0);
  test::RecordedGateway& second = recorder_.At(1);

  std::vector<std::pair<std::string, JournalFields>> forwarded;
  SetJournalForwarder([&](std::string_view message, const JournalFields& fields) {
    forwarded.emplace_back(std::string(message), fields);
  });
  first.OnLetterSent(first.letters[0].get());
  std::unique_ptr<TLetter> third = first.TakeNextLetter();
  ASSERT_TRUE(third);
  EXPECT_EQ(IdOf(*third), 3);
  third->SetErrorCode(550);
  first.OnLog("1 < 550 5.1.1 No such user", true);  // the session's lines now name the third client
  first.OnLetterError(third.get());
  std::unique_ptr<TLetter> fourth = first.TakeNextLetter();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(IdOf(*fourth), 4);
  first.GiveBackLetter(std::move(fourth));  // the server closed before its MAIL FROM
  first.OnFinished();
  SetJournalForwarder(nullptr);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].second.clientId, 3);
  EXPECT_EQ(forwarded[0].second.address, Address(3));
  EXPECT_EQ(forwarded[0].second.smtpCode, 550);

  // The letter given back goes first; the one a session ends without is neither recorded nor claimed.
  second.OnLetterSent(second.letters[0].get());
  std::unique_ptr<TLetter> again = second.TakeNextLetter();
  ASSERT_TRUE(again);
  EXPECT_EQ(IdOf(*again), 4);
  EXPECT_FALSE(second.TakeNextLetter()) << "nothing else waits";
  second.OnFinished();
  EXPECT_EQ(Recorded(), "1:1/0 2:1/0 3:0/1 ");
  EXPECT_EQ(deliveries_.Running(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return deliveries_.InFlight().Size() == 0; }));
  EXPECT_EQ(recorder_.Count(), 2u);
}

TEST_F(DeliveriesReuseTest, LettersLeftWaitingGoOutOnNewSessionsOnceSlotsFree) {
  recorder_.FailStartFor("c3@");
  for (int id = 1; id <= 4; ++id) Mail(id);
  recorder_.At(0).OnFinished();  // ended without asking for more (its limit, say)
  deliveries_.StartWaiting();
  // The third letter's session could not be started: journaled, its claim given back; the fourth goes.
  ASSERT_EQ(recorder_.Count(), 3u);
  EXPECT_EQ(IdOf(*recorder_.At(2).letters.at(0)), 4);
  EXPECT_EQ(journal_.Count("Error sending mail. ID: WebId = 3 Emitent = (2, 3) PetrolId = 4 "
                           "PetrolClientType = Firm SourceType = OC"),
            1u);
  EXPECT_EQ(deliveries_.Running(), 2);
  EXPECT_EQ(deliveries_.InFlight().Size(), 2u);
}

TEST_F(DeliveriesReuseTest, TheStopGivesTheWaitingLettersBackNeitherSentNorFailed) {
  for (int id = 1; id <= 4; ++id) Mail(id);
  test::RecordedGateway& first = recorder_.At(0);
  first.OnLetterSent(first.letters[0].get());
  ASSERT_TRUE(test::WaitUntil([&] { return deliveries_.Unrecorded() == 0; }));
  bool aborted = false;
  Deliveries::StopReport report = deliveries_.Stop(std::chrono::milliseconds(300), [&] {
    aborted = true;
    // A session still running asks in vain: the queue was given back when the stop began.
    EXPECT_FALSE(first.TakeNextLetter());
    first.OnFinished();
    recorder_.At(1).OnFinished();
  });
  EXPECT_TRUE(aborted);
  EXPECT_EQ(report.waitedFor, 2);
  EXPECT_EQ(report.aborted, 2);
  EXPECT_EQ(report.spooled, 0u);
  EXPECT_EQ(Recorded(), "1:1/0 ");
  EXPECT_EQ(deliveries_.InFlight().Size(), 0u);
  EXPECT_EQ(recorder_.Count(), 2u);
}

TEST_F(DeliveriesReuseTest, ALostLockGivesTheWaitingLettersBackAndSendsNothingMore) {
  for (int id = 1; id <= 3; ++id) Mail(id);
  startAllowed_ = false;
  Mail(4);
  EXPECT_EQ(recorder_.Count(), 2u);
  EXPECT_EQ(deliveries_.InFlight().Size(), 2u) << "only the letters under way stay claimed";
  test::RecordedGateway& first = recorder_.At(0);
  first.OnLetterSent(first.letters[0].get());
  EXPECT_FALSE(first.TakeNextLetter());
  first.OnFinished();
  deliveries_.StartWaiting();
  EXPECT_EQ(recorder_.Count(), 2u);
  EXPECT_FALSE(recorder_.At(1).TakeNextLetter());
  recorder_.At(1).OnFinished();
  EXPECT_EQ(Recorded(), "1:1/0 ");
}

}  // namespace
}  // namespace qvn
