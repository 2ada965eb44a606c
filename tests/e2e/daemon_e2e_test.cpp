// The real qvnmd against a real database (SQLite and PostgreSQL, the reference schema with its demo
// data) and a real SMTP server: what reaches the server, what the database records, what the
// journal says, and a clean exit on SIGTERM.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include "e2e_support.h"
#include "support/certificates.h"
#include "support/free_port.h"

namespace qvn::e2e {
namespace {

// The demo data: five clients, six addresses (1003 has two), 1004 without a login.
constexpr int kDemoLetters = 6;
// A login is listed until its result is recorded, so a poll that comes while its letter is still on
// its way mails it again. Tests that count letters exactly poll slowly enough to rule that out.
constexpr int kOncePollDelay = 5;
const char* const kSubjectHeader = "=?windows-1251?Q?=CF=F0=E8=E3=EB=E0=F8=E5=ED=E8=E5_-_QVN?=";

int Count(const Database& db, const std::string& where = "1=1") {
  return std::stoi(db.Sql("SELECT count(*) FROM mail_results WHERE " + where));
}

// The password a letter carries: the word after "Пароль ".
std::string PasswordIn(const Letter& letter) {
  const std::string label = "Пароль ";
  size_t at = letter.body.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return letter.body.substr(at, letter.body.find_first_of(" \r\n", at) - at);
}

// SIGTERM ends the daemon with status 0 and no sanitizer or runtime-error report.
void ExpectCleanStop(Daemon& daemon) {
  std::optional<int> status = daemon.Stop();
  ASSERT_TRUE(status.has_value()) << "qvnmd did not end after SIGTERM";
  EXPECT_EQ(*status, 0) << daemon.Err();
  EXPECT_EQ(daemon.Err().find("Sanitizer"), std::string::npos) << daemon.Err();
  EXPECT_EQ(daemon.Err().find("runtime error"), std::string::npos) << daemon.Err();
  EXPECT_NE(daemon.Journal().find("> QVN Mail Daemon stopped..."), std::string::npos);
}

class DeliveryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite")
      db_ = std::make_unique<SqliteDatabase>();
    else
      db_ = std::make_unique<PgDatabase>();
  }
  std::unique_ptr<Database> db_;
};

TEST_P(DeliveryTest, EveryDemoLoginIsMailedOncePerAddressAndRecorded) {
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.idleDelay = kOncePollDelay;
  Daemon daemon(*db_, s);
  ASSERT_TRUE(WaitUntil([&] { return Count(*db_) >= kDemoLetters; })) << daemon.Journal() << daemon.Err();
  ASSERT_TRUE(WaitUntil([&] { return smtp.Count() >= size_t(kDemoLetters); }));
  // Every gateway ends itself once its session is over, and no thread is left for it.
  EXPECT_TRUE(WaitUntil([&] { return daemon.ConnectionsTo(smtp.Port()) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return daemon.Threads() == MailedThreads(); })) << daemon.Threads();
  ExpectCleanStop(daemon);

  EXPECT_EQ(Count(*db_), kDemoLetters);  // once each: recorded logins are not mailed again
  EXPECT_EQ(Count(*db_, "code_err IS NOT NULL"), 0);
  EXPECT_EQ(db_->Sql("SELECT count(*) FROM clients WHERE invitation_sent_at IS NULL"), "0\n");
  EXPECT_EQ(smtp.Count(), size_t(kDemoLetters));

  std::vector<Letter> romashka = LettersTo(smtp, "info@romashka.example");
  ASSERT_EQ(romashka.size(), 1u);
  const Letter& l = romashka[0];
  EXPECT_EQ(l.from, "noreply@qvn.example");
  EXPECT_EQ(l.Header("From"), "noreply@qvn.example");
  EXPECT_EQ(l.Header("To"), "info@romashka.example");
  EXPECT_EQ(l.Header("Subject"), kSubjectHeader);
  EXPECT_EQ(l.Header("Content-Type"), "text/plain; charset=\"windows-1251\"");
  EXPECT_NE(l.body.find("Здравствуйте!\r\n"), std::string::npos) << l.body;
  EXPECT_NE(l.body.find(" Наименование клиента: ООО \"Ромашка\" \r\n"), std::string::npos) << l.body;
  EXPECT_NE(l.body.find(" Ваш логин romashka \r\n"), std::string::npos) << l.body;
  EXPECT_NE(l.body.find(" Пароль Rm7kq2Tz  Дата блокировки: 30.06.2027\r\n"), std::string::npos) << l.body;
  EXPECT_TRUE(l.body.ends_with("служба поддержки QVN\r\n")) << l.body;

  // Two addresses of one login: two letters with the same text, two results.
  std::vector<Letter> office = LettersTo(smtp, "office@azs-service.example"),
                      buh = LettersTo(smtp, "buh@azs-service.example");
  ASSERT_EQ(office.size(), 1u);
  ASSERT_EQ(buh.size(), 1u);
  EXPECT_EQ(office[0].body, buh[0].body);
  EXPECT_EQ(Count(*db_, "client_id = 1003"), 2);

  // A client without a login gets the invalid footer.
  std::vector<Letter> sidorova = LettersTo(smtp, "sidorova@mail.example");
  ASSERT_EQ(sidorova.size(), 1u);
  EXPECT_NE(sidorova[0].body.find("Логин для входа на портал вам ещё не выдан."), std::string::npos);

  EXPECT_NE(daemon.Journal().find("> Письмо по адресу \"info@romashka.example\" отправлено. Тема: "
                                  "\"Приглашение - QVN\". ID=1001\n"),
            std::string::npos)
      << daemon.Journal();
}

// The server's certificate comes from a private CA the daemon trusts through TlsCAFile.
TEST_P(DeliveryTest, ImplicitTlsCarriesTheSession) {
  const test::Certificate authority = test::Certificate::SelfSigned("private authority");
  const test::Certificate certificate =
      test::Certificate::IssuedBy(authority, "localhost", {.altNames = "IP:127.0.0.1"});
  test::TempDir dir;
  authority.WriteCertPem(dir / "ca.pem");
  SmtpOptions o;
  o.tls = true;
  o.certificate = &certificate;
  SmtpServer smtp(o);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.tls = 1;
  s.mail = "TlsCAFile=" + dir / "ca.pem" + "\r\n";
  s.debug = 1;
  s.idleDelay = kOncePollDelay;
  Daemon daemon(*db_, s);
  ASSERT_TRUE(WaitUntil([&] { return Count(*db_) >= kDemoLetters; })) << daemon.Journal() << daemon.Err();
  // QUIT over TLS ends the session too: no gateway waits for its reply timeout.
  EXPECT_TRUE(WaitUntil([&] { return daemon.ConnectionsTo(smtp.Port()) == 0; })) << daemon.Journal();
  ExpectCleanStop(daemon);
  EXPECT_EQ(Count(*db_, "code_err IS NOT NULL"), 0);
  EXPECT_EQ(smtp.Count(), size_t(kDemoLetters));
  EXPECT_EQ(daemon.JournalCount("Warning: TLS disabled"), 0u);
  EXPECT_EQ(daemon.JournalCount(" RqType = "), 0u) << daemon.Journal();
}

TEST_P(DeliveryTest, AuthLoginWithTheRightPasswordDelivers) {
  SmtpOptions o;
  o.auth = "mailer:S3cret";
  SmtpServer smtp(o);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.authRequired = "YES";
  s.authUser = "mailer";
  s.authPassword = "S3cret";
  s.debug = 1;
  s.idleDelay = kOncePollDelay;
  Daemon daemon(*db_, s);
  ASSERT_TRUE(WaitUntil([&] { return Count(*db_) >= kDemoLetters; })) << daemon.Journal() << daemon.Err();
  ExpectCleanStop(daemon);
  EXPECT_EQ(smtp.Count(), size_t(kDemoLetters));
  std::string journal = daemon.Journal();
  EXPECT_NE(journal.find(" > AUTH LOGIN\n"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("S3cret"), std::string::npos);  // the secret never reaches the journal
  EXPECT_EQ(daemon.JournalCount("Warning: SMTP password is sent without TLS"), 1u) << journal;
}

// STARTTLS required to "localhost" on `port`, then AUTH LOGIN as mailer, with the dialogue journaled.
DaemonSettings StartTlsLogin(int port) {
  DaemonSettings s;
  s.smtpHost = "localhost";
  s.smtpPort = port;
  s.tls = 2;
  s.authRequired = "YES";
  s.authUser = "mailer";
  s.authPassword = "S3cret";
  s.debug = 1;
  return s;
}

// STARTTLS on the submission port of a relay with a private CA, as the README sets it up; the
// password only after the handshake.
TEST(StartTlsTest, AuthLoginAfterStartTlsWithAPrivateCaDelivers) {
  SqliteDatabase db;
  const test::Certificate authority = test::Certificate::SelfSigned("private authority");
  const test::Certificate certificate = test::Certificate::IssuedBy(authority, "localhost");
  test::TempDir dir;
  authority.WriteCertPem(dir / "ca.pem");
  SmtpOptions o;
  o.starttls = true;
  o.certificate = &certificate;
  o.auth = "mailer:S3cret";
  SmtpServer smtp(o);
  DaemonSettings s = StartTlsLogin(smtp.Port());
  s.idleDelay = kOncePollDelay;
  s.mail = "TlsCAFile=" + dir / "ca.pem" + "\r\n";
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return Count(db) >= kDemoLetters; })) << daemon.Journal() << daemon.Err();
  ExpectCleanStop(daemon);
  EXPECT_EQ(Count(db, "code_err IS NOT NULL"), 0);
  EXPECT_EQ(smtp.Count(), size_t(kDemoLetters));
  std::string journal = daemon.Journal();
  EXPECT_EQ(daemon.JournalCount(" > STARTTLS\n"), size_t(kDemoLetters)) << journal;
  EXPECT_EQ(daemon.JournalCount(" > AUTH LOGIN\n"), size_t(kDemoLetters)) << journal;
  EXPECT_LT(journal.find(" > STARTTLS\n"), journal.find(" > AUTH LOGIN\n"));
  EXPECT_EQ(journal.find("S3cret"), std::string::npos);
  EXPECT_EQ(daemon.JournalCount("Warning: SMTP password is sent without TLS"), 0u);
  // The keys are read, never added by the rewrite.
  const std::string ini = daemon.SettingsFile();
  EXPECT_EQ(ini.find("TlsVerify"), std::string::npos) << ini;
}

// Verification is on by default: a self-signed certificate fails every session before AUTH, and
// nothing is recorded for the letters.
TEST(StartTlsTest, ASelfSignedCertificateFailsOpenAndRecordsNothing) {
  SqliteDatabase db;
  SmtpOptions o;
  o.starttls = true;
  o.auth = "mailer:S3cret";
  SmtpServer smtp(o);
  DaemonSettings s = StartTlsLogin(smtp.Port());
  Daemon daemon(db, s);
  const std::string failure = " ErrorCode = 500 500 SSL certificate verify failed: " +
                              std::string(X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)) +
                              " (host localhost)\n";
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount(failure) >= size_t(kDemoLetters); })) << daemon.Journal();
  ExpectCleanStop(daemon);
  EXPECT_EQ(Count(db), 0);
  EXPECT_EQ(smtp.Count(), 0u);
  EXPECT_EQ(daemon.JournalCount(" > AUTH"), 0u) << daemon.Journal();
}

TEST_P(DeliveryTest, ARefusedRecipientIsRecordedWithItsCode) {
  SmtpOptions o;
  o.refuse = {"petrov@mail.example=550 5.1.1 Mailbox unavailable"};
  SmtpServer smtp(o);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  Daemon daemon(*db_, s);
  ASSERT_TRUE(WaitUntil([&] {
    return Count(*db_, "code_err IS NULL") >= kDemoLetters - 1 && Count(*db_, "client_id = 1002") >= 1;
  })) << daemon.Journal();
  ExpectCleanStop(daemon);
  EXPECT_EQ(Count(*db_, "client_id = 1002 AND (code_err IS NULL OR code_err <> 550)"), 0);
  EXPECT_EQ(LettersTo(smtp, "petrov@mail.example").size(), 0u);
  // Not recorded as sent: the login stays pending for the next poll.
  EXPECT_EQ(db_->Sql("SELECT client_id FROM clients WHERE invitation_sent_at IS NULL"), "1002\n");
  EXPECT_GE(daemon.JournalCount("> Error. 550 5.1.1 Mailbox unavailable Invalid address: petrov@mail.example  "
                                "WebId = 1002 Emitent = (12, 3) PetrolId = 50002 PetrolClientType = PrivatePerson "
                                "SourceType = BC\n"),
            1u)
      << daemon.Journal();
}

TEST_P(DeliveryTest, AnUnreachableServerRecordsNothingAndJournalsTheErrorCode) {
  DaemonSettings s;
  s.smtpPort = qvn::test::FreePort();  // nobody listens on it
  Daemon daemon(*db_, s);
  const std::string line = " ErrorCode = 500 500 Connection refused (Winsock error #10061)\n";
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount(line) >= size_t(kDemoLetters); })) << daemon.Journal();
  ExpectCleanStop(daemon);
  EXPECT_EQ(Count(*db_), 0);
  EXPECT_EQ(db_->Sql("SELECT count(*) FROM clients WHERE invitation_sent_at IS NULL"), "5\n");
}

TEST_P(DeliveryTest, AdvPassSecurMailsTheNewPasswordItStored) {
  db_->Sql("UPDATE qvn_configs SET param_val = '1' WHERE param_name = 'ADV_PASS_SECUR'");
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.idleDelay = kOncePollDelay;
  Daemon daemon(*db_, s);
  ASSERT_TRUE(WaitUntil([&] { return Count(*db_) >= kDemoLetters; })) << daemon.Journal();
  ExpectCleanStop(daemon);

  std::vector<Letter> romashka = LettersTo(smtp, "info@romashka.example");
  ASSERT_EQ(romashka.size(), 1u);
  std::string password = PasswordIn(romashka[0]);
  EXPECT_EQ(password.size(), 14u) << romashka[0].body;
  EXPECT_NE(password, "Rm7kq2Tz");
  EXPECT_EQ(db_->Sql("SELECT pass FROM logins WHERE login_id = 2001"), password + "\n");
  EXPECT_EQ(romashka[0].body.find("Дата блокировки"), std::string::npos);  // no block date with a new password
  // One password per login: both addresses of 1003 carry the one stored.
  std::string stored = db_->Sql("SELECT pass FROM logins WHERE login_id = 2003");
  for (const char* address : {"office@azs-service.example", "buh@azs-service.example"}) {
    std::vector<Letter> l = LettersTo(smtp, address);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(PasswordIn(l[0]) + "\n", stored) << address;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DeliveryTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(DeliveryFailureTest, AWrongSmtpPasswordRecordsNothing) {
  SqliteDatabase db;
  SmtpOptions o;
  o.auth = "mailer:S3cret";
  SmtpServer smtp(o);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.authRequired = "YES";
  s.authUser = "mailer";
  s.authPassword = "wrong";
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount(" ErrorCode = 535 ") >= size_t(kDemoLetters); }))
      << daemon.Journal();
  ExpectCleanStop(daemon);
  EXPECT_EQ(Count(db), 0);
  EXPECT_EQ(smtp.Count(), 0u);
}

TEST(PostgresqlRestartTest, TheNextLoginIsMailedAfterTheServerCameBack) {
  PgCluster cluster;  // private: this test stops its server
  PgDatabase db(&cluster);
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.debug = 1;  // "start" before every poll shows the daemon idling through the outage
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return Count(db) >= kDemoLetters; })) << daemon.Journal();

  cluster.Stop();
  size_t polls = daemon.JournalCount("> start\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount("> start\n") >= polls + 3; })) << daemon.Journal();
  cluster.Start();
  db.Sql(
      "INSERT INTO clients (client_id, wbc_name) VALUES (1100, 'Новый клиент');"
      "INSERT INTO logins (login_id, client_id, wbl_login_md5, pass) VALUES (2100, 1100, 'newbie', 'Nw4pass7');"
      "INSERT INTO client_emails (client_id, email) VALUES (1100, 'new@client.example')");
  ASSERT_TRUE(WaitUntil([&] { return Count(db, "client_id = 1100") >= 1; })) << daemon.Journal();
  ExpectCleanStop(daemon);
  EXPECT_EQ(Count(db, "client_id = 1100 AND code_err IS NOT NULL"), 0);
  std::vector<Letter> letters = LettersTo(smtp, "new@client.example");
  ASSERT_GE(letters.size(), 1u);
  EXPECT_EQ(PasswordIn(letters[0]), "Nw4pass7");
}

// A server that accepts connections and never says a word: gateways hang in the greeting wait.
class SilentServer {
 public:
  SilentServer() : fd_(test::ListenOnLoopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.push_back(c);
        ++count_;
      }
    });
  }
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : accepted_) close(c);
  }
  int Port() const { return port_; }
  int Accepted() const { return count_; }

 private:
  int port_ = 0;
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> accepted_;  // touched by thread_ only until it is joined
  std::atomic<int> count_{0};
};

TEST(ShutdownTest, GatewaysMidSessionDoNotHoldUpACleanExit) {
  SqliteDatabase db;
  SilentServer silent;
  DaemonSettings s;
  s.smtpPort = silent.Port();
  s.debug = 1;
  s.management = "StopGrace=2\r\n";
  Daemon daemon(db, s);
  ASSERT_TRUE(WaitUntil([&] { return silent.Accepted() >= kDemoLetters; })) << daemon.Journal();
  // The grace runs out and the sessions are aborted: the stop ends far below the gateways'
  // five-minute greeting wait.
  ExpectCleanStop(daemon);
  EXPECT_EQ(daemon.JournalCount("Stopping: 6 letters were in flight, 6 sessions aborted, 0 results kept"), 1u)
      << daemon.Journal();
  EXPECT_EQ(Count(db), 0);
}

}  // namespace
}  // namespace qvn::e2e
