// The fields a letter's journal lines carry for the systemd journal: the client, the address, the
// server and, for a refused letter, the SMTP code. The file's lines stay as they were.
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/strings.h"
#include "mailing/mail_login.h"
#include "mailing/templates.h"
#include "mailing_support.h"

namespace qvn {
namespace {

// Owns copies of the message and the fields, since the string_view given to the forwarder need not
// outlive the call.
struct Forwarded {
  std::string message;
  JournalFields fields;
};

TEST(LetterJournalFields, EveryLineOfALetterNamesItsClientAddressAndServer) {
  gMsg = BuiltInMessageStrings();
  HeaderText = test::Shared("Header\r\n");
  FooterText = test::Shared("Footer\r\n");
  InvalidFooterText = test::Shared("Invalid\r\n");
  const Settings saved = gSettings;
  gSettings.SMTPHost = "mail.example.com";
  gSettings.SMTPPort = 2525;
  test::TempDir dir;
  test::JournalFile journal(dir);
  test::GatewayRecorder recorder;
  Deliveries deliveries{32, nullptr};
  std::vector<Forwarded> got;
  // The forwarder receives every journal line together with its fields; it is removed before the
  // assertions, so a failing one cannot leave it pointing at the local got.
  SetJournalForwarder([&](std::string_view message, const JournalFields& fields) {
    got.push_back({std::string(message), fields});
  });

  test::LoginRow row;
  row.client_id = 1003;
  row.email = "a@x.example; b@y.example";
  PendingLogins table = test::TableOf({row});
  MailLogin(table, -1, false, deliveries);
  ASSERT_EQ(recorder.Count(), 2u);
  test::RecordedGateway& first = recorder.At(0);
  // This gateway line comes before any letter outcome, yet it still carries the first letter's
  // address, with priority 3 and no SMTP code.
  first.OnLog("1 ErrorCode = 10061 Connection refused", true);
  // The accepted letter is reported at priority 6.
  recorder.At(1).letters[0]->ReportSent();
  first.letters[0]->SetErrorCode(550);
  first.letters[0]->SetErrorText("550 unknown user");
  first.letters[0]->ReportError();
  SetJournalForwarder(nullptr);
  gSettings = saved;
  HeaderText = FooterText = InvalidFooterText = test::Shared("");

  ASSERT_EQ(got.size(), 3u);
  for (const Forwarded& f : got) {
    EXPECT_EQ(f.fields.clientId, 1003) << f.message;
    // The server field joins host and port as host:port.
    EXPECT_EQ(f.fields.smtpServer, "mail.example.com:2525") << f.message;
  }
  EXPECT_EQ(got[0].fields.address, "a@x.example");
  EXPECT_EQ(got[0].fields.priority, 3);
  EXPECT_EQ(got[0].fields.smtpCode, 0) << "no letter code for a session that did not open";
  EXPECT_EQ(got[1].fields.address, "b@y.example");
  EXPECT_EQ(got[1].fields.priority, 6);
  EXPECT_EQ(got[1].fields.smtpCode, 0);
  // rfind from position 0 checks that the message starts with this prefix; SetErrorCode(550) is
  // what fills smtpCode.
  EXPECT_EQ(got[2].message.rfind("Error. 550 unknown user Invalid address: a@x.example  WebId = 1003 ", 0), 0u)
      << got[2].message;
  EXPECT_EQ(got[2].fields.address, "a@x.example");
  EXPECT_EQ(got[2].fields.priority, 3);
  EXPECT_EQ(got[2].fields.smtpCode, 550);
  EXPECT_TRUE(journal.Has(got[2].message)) << "the file has the same line";
}

}  // namespace
}  // namespace qvn
