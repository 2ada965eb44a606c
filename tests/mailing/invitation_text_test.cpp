// The letter text byte for byte, the description line, the address list and the body lines, and
// the hand-over of a login's letters to the gateways.
#include "mailing/invitation_text.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "mailing/mail_login.h"
#include "mailing/templates.h"
#include "mailing_support.h"
#include "support/cp1251_text.h"

namespace qvn {
namespace {

using test::LoginRow;
using test::TableOf;

using test::W;

// A block's texts joined; the invalid footer must be the shared template itself, not a copy.
std::string Joined(const std::optional<std::vector<TLetterBody::Text>>& block) {
  // block.value() throws on an empty optional, so callers assert the block first; each part is a
  // shared pointer and is read through it.
  std::string text;
  for (const TLetterBody::Text& part : block.value()) text += *part;
  return text;
}

class InvitationTextTest : public ::testing::Test {
 protected:
  // SetUp replaces the global message strings and the three global templates that BuildCredentials
  // and MailLogin read; every expected text below depends on these exact templates.
  void SetUp() override {
    gMsg = BuiltInMessageStrings();
    HeaderText = test::Shared("Header 1\r\nHeader 2\r\n");
    FooterText = test::Shared("Footer 1\r\n\r\nFooter 3\r\n");
    InvalidFooterText = test::Shared("Invalid 1\r\nInvalid 2\r\n");
  }
  // Resetting the globals drops this fixture's template references, so other tests and the
  // use_count checks see no leftovers.
  void TearDown() override { HeaderText = FooterText = InvalidFooterText = test::Shared(""); }
};

TEST_F(InvitationTextTest, CredentialsBlockByteForByte) {
  const std::string head = W(" Наименование клиента: Client \r\n Ваш логин login \r\n Пароль ");
  LoginRow stored;
  LoginRow unknown;
  unknown.pass_unknown = 1;
  LoginRow never;
  // A year-3030 date stands for never blocked and turns into the not-set text instead of a date.
  never.describe_date_end = {3030, 1, 1, 0, 0, 0};
  LoginRow null_date;
  // A value-initialised DateTime is printed as 30.12.1899, not left empty.
  null_date.describe_date_end = db::DateTime{};
  LoginRow with_time;
  with_time.describe_date_end = {2027, 2, 1, 13, 45, 7};
  LoginRow no_login;
  no_login.wbl_login_md5 = "";
  struct Case {
    const char* name;
    LoginRow row;
    int32_t mode;
    std::string block;
  } cases[] = {
      // The stored password ends the block: the footer's first line continues its line.
      {"stored password", stored, -1, head + "secret"},
      {"password unknown, no date", unknown, -1, head + W("Для создания пароля обратитесь к администратору\r\n")},
      {"password unknown, block date", unknown, 0,
       head + W("Для создания пароля обратитесь к администратору\r\n  Дата блокировки: 01.02.2027\r\n")},
      {"stored password, block date", stored, 1, head + W("secret  Дата блокировки: 01.02.2027\r\n")},
      {"never blocked", never, 0, head + W("secret  Дата блокировки: не задана\r\n")},
      {"null date", null_date, 0, head + W("secret  Дата блокировки: 30.12.1899\r\n")},
      {"date with a time", with_time, 0, head + W("secret  Дата блокировки: 01.02.2027 13:45:07\r\n")},
      {"no login", no_login, 0, W("Наименование клиента: Client\r\nInvalid 1\r\nInvalid 2\r\n")},
  };
  // Mode -1 gives no block-date line; modes 0 and 1 both add it after the password or after the
  // unknown-password note.
  for (const Case& c : cases) {
    PendingLogins table = TableOf({c.row});
    std::optional<std::vector<TLetterBody::Text>> block = BuildCredentials(table, c.mode, false);
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(Joined(block), c.block) << c.name;
    // With no login the block is only the client name and the invalid footer, and its last part
    // must be the very pointer held by InvalidFooterText, which EXPECT_EQ on shared pointers
    // compares.
    if (c.row.wbl_login_md5.empty()) {
      EXPECT_EQ(block->back(), InvalidFooterText) << "shared, not copied";
    }
  }
}

// Database values go in as text: the name and the password keep their % sequences, so they are
// never used as a format.
TEST_F(InvitationTextTest, PlaceholdersInDatabaseTextsAreTakenLiterally) {
  LoginRow row;
  row.wbc_name = "100% %s %d";
  row.pass = "%0:s";
  PendingLogins table = TableOf({row});
  EXPECT_EQ(Joined(BuildCredentials(table, -1, false)),
            W(" Наименование клиента: 100% %s %d \r\n Ваш логин login \r\n Пароль %0:s"));
}

TEST_F(InvitationTextTest, BlockDateText) {
  EXPECT_EQ(BlockDateText("01.01.3030"), W("не задана"));
  EXPECT_EQ(BlockDateText("12.03.3030 10:00:00"), W("не задана"));
  EXPECT_EQ(BlockDateText("31.12.2030"), "31.12.2030");
  // Empty input comes back empty; only the year-3030 dates are replaced.
  EXPECT_EQ(BlockDateText(""), "");
}

TEST_F(InvitationTextTest, DescriptionLine) {
  struct Case {
    int32_t type, lnr, bonus;
    const char* tail;
  } cases[] = {
      {1, 0, 0, "PetrolClientType = Firm SourceType = OC"},
      {2, 1, 1, "PetrolClientType = PrivatePerson SourceType = LNR"},
      {7, 0, 1, "PetrolClientType = Indefinitely SourceType = BC"},
      {0, 2, 2, "PetrolClientType = Indefinitely SourceType = OC"},
  };
  // Type 1 is Firm, 2 is PrivatePerson, anything else is Indefinitely. clientislnr 1 gives LNR
  // even when bonus is set, bonus 1 alone gives BC, and 2 in either field counts as neither, so
  // only the value 1 is tested for.
  for (const Case& c : cases) {
    LoginRow row;
    row.client_id = -7;
    row.emitent_number = 12;
    row.filial_number = 0;
    // The largest int32 and the negative client id are both printed in full, with their signs.
    row.wbc_petrol_id = 2147483647;
    row.wbc_petrol_type_id = c.type;
    row.clientislnr = c.lnr;
    row.clientisbonus = c.bonus;
    PendingLogins table = TableOf({row});
    EXPECT_EQ(BuildDescription(table), std::string("WebId = -7 Emitent = (12, 0) PetrolId = 2147483647 ") + c.tail);
  }
}

TEST_F(InvitationTextTest, AddressSplitting) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    List addresses;
  } cases[] = {
      {"a@x.ru, b@y.ru;c@z.ru", {"a@x.ru", "b@y.ru", "c@z.ru"}},
      {"a@x.ru;;, ,b@y.ru", {"a@x.ru", "b@y.ru"}},
      {"a@x.ru,\tb@y.ru\r\n", {"a@x.ru", "b@y.ru"}},  // blanks around a piece go
      {"a@x.ru\tb@y.ru", {"a@x.ru\tb@y.ru"}},         // a tab inside a piece stays
      {", ", {", "}},                                 // separators only: the text itself
      {" ;\t", {" ;\t"}},
      {"", {""}},
      {"one@x.ru", {"one@x.ru"}},
  };
  // Commas and semicolons split, blanks around each piece are trimmed and empty pieces are
  // dropped; when nothing remains, the whole text comes back as one element, so the list is never
  // empty.
  for (const Case& c : cases) EXPECT_EQ(SplitAddresses(c.text), c.addresses) << c.text;
}

// What may go out as it stands, and why the rest may not: the pieces SplitAddresses gives.
TEST_F(InvitationTextTest, AddressesThatCannotGoOutAsTheyStand) {
  // 244 letters plus "@x.example" make 254 octets; with the brackets that is 256, which is
  // accepted, and one more letter in the case below makes 257, which is refused.
  const std::string path256 = std::string(254 - 10, 'a') + "@x.example";  // "<" + 254 + ">": 256 octets
  struct Case {
    std::string address;
    std::string fault;
  } cases[] = {
      {"a@x.ru", ""},
      {"Name <a@x.ru>", ""},
      {path256, ""},
      {"a" + path256, "it is longer than the 256 octets a path may have"},
      {"\xFC"
       "ser@x.ru",
       "it has a character outside ASCII"},
      {"?ser13@x.example", "it has a character the code page could not hold (\"?\")"},
      {"NOTIFY=NEVER", "it is not a mailbox"},
      {"a@", "it is not a mailbox"},
      {"@x.ru", "it is not a mailbox"},
      {"a@x.ru\tb@y.ru", "it is not a mailbox"},
      {"", "it is not a mailbox"},
  };
  // An empty fault means the address may go out unchanged; otherwise the text says why it may not.
  for (const Case& c : cases) EXPECT_EQ(AddressFault(c.address), c.fault) << c.address;
}

class MailLoginTest : public InvitationTextTest {
 protected:
  Deliveries deliveries_{32, nullptr};
  void SetUp() override {
    InvitationTextTest::SetUp();
    // The members are built before SetUp runs, so saved_ already holds the journal file name that
    // JournalFile set, and TearDown restores that value.
    saved_ = gSettings;
    gSettings.SMTPHost = "mail.example.com";
    gSettings.SMTPPort = 587;
    gSettings.AuthUser = "robot";
    gSettings.AuthPassword = "pw";
    // AuthRequired true maps to smtpAuthLogin, Tls 1 to implicit TLS and Debug 1 to ShowProtocol,
    // as the first gateway test checks.
    gSettings.AuthRequired = true;
    gSettings.Tls = 1;
    gSettings.Debug = 1;
    gSettings.MailSender = "portal@example.com";
    gSettings.MailSubject = "Invitation";
  }
  void TearDown() override {
    gSettings = saved_;
    InvitationTextTest::TearDown();
  }

  // dir_ is declared before journal_, which is built from it; recorder_ installs the gateway
  // factory for the whole test.
  test::TempDir dir_;
  test::JournalFile journal_{dir_};
  test::GatewayRecorder recorder_;
  Settings saved_;
};

TEST_F(MailLoginTest, OneLetterAndOneGatewayPerAddress) {
  LoginRow row;
  row.client_id = 42;
  row.email = "a@x.ru, b@y.ru;c@z.ru";
  PendingLogins table = TableOf({row});
  // Each of the three addresses gets its own gateway, holding exactly one letter.
  MailLogin(table, -1, false, deliveries_);

  ASSERT_EQ(recorder_.Count(), 3u);
  // The password line has no line break, so "secretFooter 1" is a single line; the footer's empty
  // middle line stays as "", and the header lines come first.
  const std::vector<std::string> body = {
      "Header 1", "Header 2", W(" Наименование клиента: Client "), W(" Ваш логин login "), W(" Пароль secretFooter 1"),
      "",         "Footer 3"};
  const char* addresses[] = {"a@x.ru", "b@y.ru", "c@z.ru"};
  for (size_t i = 0; i < 3; ++i) {
    test::RecordedGateway& g = recorder_.At(i);
    EXPECT_EQ(g.host, "mail.example.com");
    EXPECT_EQ(g.port, "587");
    EXPECT_EQ(g.user, "robot");
    EXPECT_EQ(g.password, "pw");
    EXPECT_EQ(g.auth_mode, smtp::smtpAuthLogin);
    EXPECT_EQ(g.tls_mode, smtp::smtpTlsImplicit);
    EXPECT_TRUE(g.tls_verify);
    EXPECT_EQ(g.tls_ca_file, "");
    EXPECT_TRUE(g.ShowProtocol);
    EXPECT_TRUE(g.OnLog && g.OnLetterError && g.OnLetterSent);
    ASSERT_EQ(g.letters.size(), 1u);
    const TInvitation& letter = g.invitation();
    EXPECT_EQ(letter.Id(), 42);
    EXPECT_EQ(letter.Recipient(), addresses[i]);
    EXPECT_EQ(letter.Sender(), "portal@example.com");
    // The sender name is the sender address itself.
    EXPECT_EQ(letter.SenderName(), "portal@example.com");
    EXPECT_EQ(letter.Subject(), "Invitation");
    // Emitent (2, 3) and PetrolId 4 come from LoginRow's defaults; type 1 with no LNR or bonus
    // flag gives Firm and OC.
    EXPECT_EQ(letter.Description(), "WebId = 42 Emitent = (2, 3) PetrolId = 4 PetrolClientType = Firm SourceType = OC");
    ASSERT_NE(letter.Body(), nullptr);
    EXPECT_EQ(test::BodyLines(letter), body);
  }
}

TEST_F(MailLoginTest, EveryLetterSharesTheTemplatesInsteadOfCopyingThem) {
  LoginRow row;
  row.email = "a@x.example, b@x.example, c@x.example";
  PendingLogins table = TableOf({row});
  long before = HeaderText.use_count();
  MailLogin(table, -1, false, deliveries_);
  ASSERT_EQ(recorder_.Count(), 3u);
  // Each letter adds one reference to the header and one to the footer. FooterText is compared
  // with HeaderText's starting count, which holds only while both are referenced equally often
  // before the call.
  EXPECT_EQ(HeaderText.use_count(), before + 3);
  EXPECT_EQ(FooterText.use_count(), before + 3);
}

TEST_F(MailLoginTest, SettingsOffGiveNoAuthNoTlsNoProtocol) {
  gSettings.AuthRequired = false;
  gSettings.Tls = 3;  // not a mode: plain text, as before STARTTLS existed
  gSettings.Debug = 2;
  PendingLogins table = TableOf({LoginRow{}});
  MailLogin(table, -1, false, deliveries_);
  ASSERT_EQ(recorder_.Count(), 1u);
  // AuthRequired false gives smtpAuthNone, and Debug 2 leaves ShowProtocol off; among the values
  // tried, only Debug 1 turns it on.
  EXPECT_EQ(recorder_.At(0).auth_mode, smtp::smtpAuthNone);
  EXPECT_EQ(recorder_.At(0).tls_mode, smtp::smtpTlsNone);
  EXPECT_FALSE(recorder_.At(0).ShowProtocol);
}

TEST_F(MailLoginTest, StartTlsAndTheVerificationKeysReachTheGateway) {
  gSettings.Tls = 2;
  gSettings.TlsVerify = 0;
  gSettings.TlsCAFile = "/etc/qvn/relay-ca.pem";
  PendingLogins table = TableOf({LoginRow{}});
  MailLogin(table, -1, false, deliveries_);
  ASSERT_EQ(recorder_.Count(), 1u);
  EXPECT_EQ(recorder_.At(0).tls_mode, smtp::smtpTlsStartTls);
  // TlsVerify 0 reaches the gateway as false, and the CA file path passes through unchanged.
  EXPECT_FALSE(recorder_.At(0).tls_verify);
  EXPECT_EQ(recorder_.At(0).tls_ca_file, "/etc/qvn/relay-ca.pem");
}

TEST_F(MailLoginTest, ClientWithoutLoginGetsInvalidFooterThenFooter) {
  LoginRow row;
  row.wbl_login_md5 = "";
  PendingLogins table = TableOf({row});
  // Mode 0 would add a block-date line, but without a login the block has none; the invalid footer
  // comes before the general footer.
  MailLogin(table, 0, false, deliveries_);
  ASSERT_EQ(recorder_.Count(), 1u);
  EXPECT_EQ(test::BodyLines(recorder_.At(0).invitation()),
            (std::vector<std::string>{"Header 1", "Header 2", W("Наименование клиента: Client"), "Invalid 1",
                                      "Invalid 2", "Footer 1", "", "Footer 3"}));
}

// A field of separators only, or a parameter beside an address, names no mailbox: no session goes
// to it (it once went out as "RCPT TO:<>"), and the address beside it is mailed.
TEST_F(MailLoginTest, TokensThatAreNoMailboxGetNoLetter) {
  LoginRow row;
  row.email = ", ";
  LoginRow second;
  second.client_id = 2;
  second.email = "a@x.ru NOTIFY=NEVER";
  PendingLogins table = TableOf({row, second});
  MailLogin(table, -1, false, deliveries_);
  // MailLogin reads the row under the cursor, so Next is needed to mail the second client.
  table.Next();
  MailLogin(table, -1, false, deliveries_);
  ASSERT_EQ(recorder_.Count(), 1u);
  EXPECT_EQ(recorder_.At(0).invitation().Recipient(), "a@x.ru");
  EXPECT_TRUE(deliveries_.InFlight().Contains(2, "NOTIFY=NEVER")) << "on its way to the database as refused";
  size_t refused = 0;
  for (const std::string& line : journal_.Lines())
    refused += line.starts_with("Error. Address refused before sending (553): it is not a mailbox: ");
  // There are two refusals, one for the ", " field and one for NOTIFY=NEVER, each journaled with
  // code 553.
  EXPECT_EQ(refused, 2u);
}

TEST_F(MailLoginTest, AFailedGatewayIsJournaledAndTheNextAddressFollows) {
  // Adopt throws for the gateway whose recipient contains "bad", so that gateway is never
  // recorded, yet MailLogin goes on to the next address.
  recorder_.FailStartFor("bad");
  LoginRow row;
  row.client_id = 5;
  row.wbc_petrol_type_id = 7;
  row.clientisbonus = 1;
  row.email = "bad@x.ru;good@y.ru";
  PendingLogins table = TableOf({row});
  MailLogin(table, -1, false, deliveries_);
  ASSERT_EQ(recorder_.Count(), 1u);
  EXPECT_EQ(recorder_.At(0).invitation().Recipient(), "good@y.ru");
  EXPECT_TRUE(
      journal_.Has("Error sending mail. ID: WebId = 5 Emitent = (2, 3) PetrolId = 4 PetrolClientType = Indefinitely "
                   "SourceType = BC"));
}

TEST_F(MailLoginTest, NoFactoryMeansEveryAddressFailsAlone) {
  // With the factory cleared, each of the two space-separated addresses fails on its own, and no
  // exception leaves MailLogin.
  SetGatewayFactory(nullptr);
  LoginRow row;
  row.email = "a@x.ru b@y.ru";
  PendingLogins table = TableOf({row});
  EXPECT_NO_THROW(MailLogin(table, -1, false, deliveries_));
  EXPECT_EQ(journal_.Count("Error sending mail. ID: WebId = 1 Emitent = (2, 3) PetrolId = 4 "
                           "PetrolClientType = Firm SourceType = OC"),
            2u);
}

TEST_F(MailLoginTest, GatewayLinesAndLetterOutcomesReachTheJournal) {
  PendingLogins table = TableOf({LoginRow{}});
  MailLogin(table, -1, false, deliveries_);
  ASSERT_EQ(recorder_.Count(), 1u);
  test::RecordedGateway& g = recorder_.At(0);
  // AddLetter set the letter's OnNotify to this same OnLog, so both the gateway line and the
  // letter's error go to the journal.
  g.OnLog("12345 Warning: TLS disabled", true);
  g.letters[0]->SetErrorText("550 unknown user");
  g.letters[0]->ReportError();
  g.OnLetterError(nullptr);  // a session that did not open records nothing
  EXPECT_TRUE(journal_.Has("12345 Warning: TLS disabled"));
  EXPECT_TRUE(
      journal_.Has("Error. 550 unknown user Invalid address: client@example.com  "
                   "WebId = 1 Emitent = (2, 3) PetrolId = 4 PetrolClientType = Firm SourceType = OC"));
}

}  // namespace
}  // namespace qvn
