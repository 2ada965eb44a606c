// The operator's tools run as the real program against real peers: --check (all passing, and one
// FAIL line for each kind of fault), --send-test (the daemon's own letter with the sample block),
// --preview (the letters of the next poll, nothing changed), and the status line after polls and
// outcomes read from a notify socket. None of the tools may send, write to the database, rewrite
// QVNMD.ini or create the journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "e2e_support.h"
#include "support/certificates.h"
#include "support/free_port.h"
#include "support/notify_socket.h"
#include "support/text_pattern.h"

namespace qvn::e2e {
namespace {

using Lines = std::vector<std::string>;

// Every table the daemon's views and procedures read or write, in one text.
std::string Dump(const Database& db) {
  // Runs qvnmd's one-shot modes, --check, --send-test and --preview, against SQLite or PostgreSQL
  // test databases and a test SMTP server, then compares their output line by line. Untouched
  // snapshots QVNMD.ini and a Dump of every table before a run. Its Expect then requires the same
  // afterwards, plus no journal, no language file and, when a server is given, no letter.
  // WithoutStamps and OnlyTestClient make a letter shown or sent by a tool comparable with what
  // the daemon later sends. The status-line test reads what the daemon writes to a notify socket.
  // Each table here is ordered by its key, so equal dumps mean equal rows.
  return db.Sql(
      "SELECT * FROM clients ORDER BY client_id; SELECT * FROM logins ORDER BY login_id; "
      "SELECT * FROM client_emails ORDER BY email_id; SELECT * FROM qvn_configs ORDER BY param_name; "
      "SELECT * FROM mail_results ORDER BY result_id");
}

// A final newline adds no empty line. A carriage return before the newline stays part of the line.
Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The step lines of a --check output (detail lines and the summary left out).
Lines StepLines(const std::string& out) {
  // "OK    " and "FAIL  " are both six characters wide, which is why step names are later cut from
  // index 6.
  Lines steps;
  for (const std::string& line : SplitLines(out))
    if (line.starts_with("OK    ") || line.starts_with("FAIL  ")) steps.push_back(line);
  return steps;
}

// What a tool run must leave as it found: the folder's files, the database, the server's mailbox.
struct Untouched {
  // The snapshot is taken at construction, so it must come after WriteBaseFolder and any fault
  // set-up and before the tool runs. db_ is a reference, and the database must outlive this
  // object.
  Untouched(const std::string& base, const Database& db)
      : base_(base), db_(db), ini_(test::ReadFile(base + "/QVNMD.ini")), dump_(Dump(db)) {}
  // A null server skips the mailbox check, for runs meant to send a letter or run without a
  // server.
  void Expect(const SmtpServer* smtp) const {
    EXPECT_EQ(test::ReadFile(base_ + "/QVNMD.ini"), ini_) << "QVNMD.ini was rewritten";
    EXPECT_FALSE(test::Exists(base_ + "/QVNMD.jrn")) << "the journal was created";
    EXPECT_FALSE(test::Exists(base_ + "/QVNMDLang_ru.ini")) << "the language file was written";
    EXPECT_EQ(Dump(db_), dump_) << "the database changed";
    if (smtp) {
      EXPECT_EQ(smtp->Count(), 0u) << "a letter was sent";
    }
  }
  std::string base_;
  const Database& db_;
  std::string ini_, dump_;
};

SmtpOptions Auth(const std::string& credentials) {
  SmtpOptions o;
  o.auth = credentials;
  return o;
}

SmtpOptions Refusing(const std::string& rule) {
  SmtpOptions o;
  o.refuse = {rule};
  return o;
}

// Any name other than "sqlite" gives PostgreSQL.
std::unique_ptr<Database> MakeDatabase(const std::string& backend) {
  if (backend == "sqlite") return std::make_unique<SqliteDatabase>();
  return std::make_unique<PgDatabase>();
}

// --base-dir is put before the caller's arguments. A tool still running after 60 s is recorded as
// a failure but still returned. The error output is checked for sanitizer reports and "runtime
// error", the prefix of undefined-behaviour sanitizer messages.
std::unique_ptr<test::Qvnmd> RunTool(const std::string& base, std::vector<std::string> args) {
  args.insert(args.begin(), {"--base-dir", base});
  auto tool = std::make_unique<test::Qvnmd>(args);
  EXPECT_TRUE(tool->Wait(std::chrono::seconds(60)).has_value()) << "the tool did not end";
  EXPECT_EQ(tool->Err().find("Sanitizer"), std::string::npos) << tool->Err();
  EXPECT_EQ(tool->Err().find("runtime error"), std::string::npos) << tool->Err();
  return tool;
}

// ---- --check, every step passing -------------------------------------------------------------

struct PassingCase {
  const char* name;
  const char* backend;
  int tls;  // the Tls key: TLS runs with a certificate from a private CA trusted through TlsCAFile
  // When set, both the server and the settings require AUTH LOGIN as mailer.
  bool auth;
};

class CheckPassesTest : public ::testing::TestWithParam<PassingCase> {};

TEST_P(CheckPassesTest, EveryStepIsOkAndNothingIsTouched) {
  const PassingCase& c = GetParam();
  std::unique_ptr<Database> db = MakeDatabase(c.backend);
  const test::Certificate authority = test::Certificate::SelfSigned("private authority");
  // The server's certificate for "localhost" is signed by a private authority. That authority's
  // PEM goes into TlsCAFile, and smtpHost is "localhost", so verification only passes if both the
  // chain and the host name are checked against it.
  const test::Certificate certificate = test::Certificate::IssuedBy(authority, "localhost");
  test::TempDir ca;
  authority.WriteCertPem(ca / "ca.pem");
  SmtpOptions o;
  // Tls 1 makes the server speak TLS from the first byte and Tls 2 offers STARTTLS. With 0 both
  // stay off, and the certificate goes unused.
  o.tls = c.tls == 1;
  o.starttls = c.tls == 2;
  o.certificate = &certificate;
  if (c.auth) o.auth = "mailer:s3cret-pw";
  SmtpServer smtp(o);
  DaemonSettings s;
  s.smtpHost = "localhost";
  s.smtpPort = smtp.Port();
  s.tls = c.tls;
  // A raw settings line, CRLF-ended like the rest of QVNMD.ini.
  s.mail = "TlsCAFile=" + ca / "ca.pem" + "\r\n";
  if (c.auth) s.authRequired = "YES", s.authUser = "mailer", s.authPassword = "s3cret-pw";
  // A password in the server text is masked too (the test cluster trusts local connections).
  if (std::string(c.backend) == "postgresql") s.tns = db->Tns() + " password=s3cret-pw";
  test::TempDir base;
  WriteBaseFolder(base.path(), *db, s);
  Untouched untouched(base.path(), *db);

  // RunTool has already waited, so Wait here just gives the exit status.
  auto check = RunTool(base.path(), {"--check"});
  EXPECT_EQ(check->Wait(), 0) << check->Out() << check->Err();
  Lines steps = StepLines(check->Out());
  for (const std::string& step : steps) EXPECT_TRUE(step.starts_with("OK    ")) << step;
  Lines names;
  // The name is the text between the 6-character prefix and the first colon. For example, "OK
  // smtp connect: …" gives "smtp connect".
  for (const std::string& step : steps) names.push_back(step.substr(6, step.find(':') - 6));
  // The order the check must run its steps. Tls 0 adds "smtp tls" alone, and Tls 1 adds tls,
  // certificate and verify before the greeting. Tls 2 lists connect, greeting, ehlo, starttls,
  // tls, certificate, verify, "ehlo after starttls", then auth and quit. "smtp auth" is listed
  // even for the case without authentication.
  Lines expected = {"settings",        "language",      "templates",        "journal",          "database connect",
                    "database schema", "database dual", "database configs", "database pending", "database procedures",
                    "smtp resolve",    "smtp connect"};
  const Lines secured = {"smtp tls", "smtp certificate", "smtp verify"};
  if (c.tls == 0) expected.push_back("smtp tls");
  if (c.tls == 1) expected.insert(expected.end(), secured.begin(), secured.end());
  expected.insert(expected.end(), {"smtp greeting", "smtp ehlo"});
  if (c.tls == 2) {
    expected.push_back("smtp starttls");
    expected.insert(expected.end(), secured.begin(), secured.end());
    expected.push_back("smtp ehlo after starttls");
  }
  expected.insert(expected.end(), {"smtp auth", "smtp quit"});
  EXPECT_EQ(names, expected) << check->Out();

  const std::string out = check->Out();
  EXPECT_NE(out.find("[ORACLE] Password = **** (from the settings file)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Mail] AuthPassword = **** (from the settings file)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << "a password was printed";
  // The demo data has five logins waiting, though other tests count six letters for them.
  EXPECT_NE(out.find("OK    database pending: 5 logins waiting"), std::string::npos) << out;
  EXPECT_NE(out.find("OK    database configs: TYPE_BLOCK_DESCRIBE = 1, ADV_PASS_SECUR = 0"), std::string::npos);
  if (c.tls != 0) {
    EXPECT_NE(out.find("OK    smtp tls: TLSv1."), std::string::npos) << out;
    EXPECT_NE(out.find(", cipher "), std::string::npos) << out;
    // The server's certificate, issued by the test's CA, valid for a while, and verified for the host.
    const std::string key = "OK    smtp certificate: subject ";
    const size_t at = out.find(key);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    EXPECT_NE(line.find("CN=localhost, issuer CN=private authority, expires in "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" days")) << line;
    EXPECT_NE(out.find("OK    smtp verify: the certificate is valid for localhost (" + ca / "ca.pem" + ")"),
              std::string::npos)
        << out;
  }
  if (c.auth) {
    EXPECT_NE(out.find("OK    smtp auth: AUTH LOGIN accepted for mailer"), std::string::npos) << out;
  }
  EXPECT_TRUE(out.ends_with("All checks passed.\n")) << out;
  // The check connects and logs in but must leave the server's mailbox empty.
  untouched.Expect(&smtp);
}

// The lambda makes each case's name field its test name.
INSTANTIATE_TEST_SUITE_P(Peers, CheckPassesTest,
                         ::testing::Values(PassingCase{"SqlitePlain", "sqlite", 0, false},
                                           PassingCase{"SqliteTlsAuth", "sqlite", 1, true},
                                           PassingCase{"SqliteStartTlsAuth", "sqlite", 2, true},
                                           PassingCase{"PostgresqlAuth", "postgresql", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- --check, one fault at a time ----------------------------------------------------------------

// What a fault case may change before the check runs.
struct FaultSetup {
  // References, so a fault lambda changes the test's own database and settings before the settings
  // file is written.
  Database& db;
  DaemonSettings& settings;  // smtpPort 0: a server that accepts and never answers
};

struct FaultCase {
  const char* name;
  const char* backend;
  std::function<void(FaultSetup&)> fault;
  const char* failLine;    // the one FAIL line's start
  // Only SelfSignedCertificate sets this. Its server then presents a certificate that no TlsCAFile
  // vouches for.
  bool tlsServer = false;  // the server speaks TLS from the first byte (a self-signed certificate)
};

class CheckFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CheckFaultTest, GivesItsOwnFailLineAndExitOne) {
  const FaultCase& c = GetParam();
  std::unique_ptr<Database> db = MakeDatabase(c.backend);
  // Every case starts from a set-up that passes, with login mailer/right, and changes one thing,
  // so exactly one step should fail.
  SmtpOptions o = Auth("mailer:right");
  o.tls = c.tlsServer;
  SmtpServer smtp(o);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.authRequired = "YES", s.authUser = "mailer", s.authPassword = "right";
  FaultSetup setup{*db, s};
  c.fault(setup);
  // Port 0 selects a silent peer: a loopback listener that accepts and never replies. Its
  // descriptor is kept open until the check ends, so the connection is not refused.
  int silent = -1;
  if (s.smtpPort == 0) silent = test::ListenOnLoopback(s.smtpPort);  // accepts, never answers
  test::TempDir base;
  WriteBaseFolder(base.path(), *db, s);
  Untouched untouched(base.path(), *db);

  // With --timeout 2, each wait on a silent peer should end in about 2 s. The 30 s limit below
  // catches a check that waits without bound.
  const auto started = std::chrono::steady_clock::now();
  auto check = RunTool(base.path(), {"--check", "--timeout", "2"});
  const auto took = std::chrono::steady_clock::now() - started;
  if (silent >= 0) close(silent);
  EXPECT_EQ(check->Wait(), 1) << check->Out() << check->Err();
  Lines fails;
  for (const std::string& step : StepLines(check->Out()))
    if (step.starts_with("FAIL  ")) fails.push_back(step);
  // Exactly one FAIL line: a fault may not turn into further FAIL lines in later steps.
  ASSERT_EQ(fails.size(), 1u) << check->Out();
  EXPECT_TRUE(fails[0].starts_with(c.failLine)) << fails[0];
  // The reason, then the remedy after " - ", all on the one line.
  EXPECT_NE(fails[0].find(" - "), std::string::npos) << fails[0];
  EXPECT_TRUE(check->Out().ends_with("Some checks failed.\n")) << check->Out();
  EXPECT_LT(took, std::chrono::seconds(30)) << "a silent peer held the check";
  untouched.Expect(&smtp);
}

// The cases cover settings, database connect, schema, views, configs and procedures, and then each
// SMTP stage from connect to auth. The configs cases expect the full remedy, including the INSERT
// with the default values for the missing rows.
INSTANTIATE_TEST_SUITE_P(
    Faults, CheckFaultTest,
    ::testing::Values(
        FaultCase{"WrongTnsSqlite", "sqlite",
                  [](FaultSetup& f) { f.settings.tns = "sqlite:/nonexistent-folder/qvn.db"; },
                  "FAIL  database connect: "},
        FaultCase{"WrongTnsPostgresql", "postgresql",
                  [](FaultSetup& f) {
                    // Keeps everything before dbname= and replaces only the database name, so host
                    // and port still reach the running cluster.
                    const std::string tns = f.db.Tns();
                    const size_t at = tns.find("dbname=");
                    f.settings.tns = tns.substr(0, at) + "dbname=qvn_no_such_db";
                  },
                  "FAIL  database connect: "},
        FaultCase{"WrongSchema", "postgresql", [](FaultSetup& f) { f.settings.currentSchema = "no_such_schema"; },
                  "FAIL  database schema: "},
        FaultCase{"MissingView", "sqlite", [](FaultSetup& f) { f.db.Sql("DROP VIEW v_qvn_logins_for_mail"); },
                  "FAIL  database pending: "},
        // The remedy names the table behind the view and the rows to insert, defaults included.
        FaultCase{"MissingConfigs", "postgresql",
                  [](FaultSetup& f) { f.db.Sql("DELETE FROM qvn.qvn_configs WHERE param_name = 'ADV_PASS_SECUR'"); },
                  "FAIL  database configs: v_qvn_configs has no row ADV_PASS_SECUR (the daemon would "
                  "mail without new passwords) - insert the defaults into the table behind the view, "
                  "qvn_configs (qvn.qvn_configs in PostgreSQL) in the reference schema: INSERT INTO "
                  "qvn_configs (param_name, param_val) VALUES ('ADV_PASS_SECUR', '0'); "},
        FaultCase{"NoConfigs", "sqlite", [](FaultSetup& f) { f.db.Sql("DELETE FROM qvn_configs"); },
                  "FAIL  database configs: v_qvn_configs has no row TYPE_BLOCK_DESCRIBE and "
                  "ADV_PASS_SECUR (the daemon would mail without a block date and without new "
                  "passwords) - insert the defaults into the table behind the view, qvn_configs "
                  "(qvn.qvn_configs in PostgreSQL) in the reference schema: INSERT INTO qvn_configs "
                  "(param_name, param_val) VALUES ('TYPE_BLOCK_DESCRIBE', '0'), ('ADV_PASS_SECUR', "
                  "'0'); "},
        FaultCase{"MissingProcedureSqlite", "sqlite",
                  [](FaultSetup& f) { f.db.Sql("DROP TRIGGER \"qvn_utils.upd_status body\""); },
                  "FAIL  database procedures: missing qvn_utils.upd_status"},
        FaultCase{"MissingProcedurePostgresql", "postgresql",
                  [](FaultSetup& f) { f.db.Sql("DROP PROCEDURE qvn_utils.upd_error_mail"); },
                  "FAIL  database procedures: missing qvn_utils.upd_error_mail"},
        FaultCase{"PortOutOfRange", "sqlite", [](FaultSetup& f) { f.settings.smtpPort = 70000; },
                  "FAIL  settings: [Mail] SMTPPort = 70000 is outside its range"},
        FaultCase{"ClosedPort", "sqlite", [](FaultSetup& f) { f.settings.smtpPort = test::FreePort(); },
                  "FAIL  smtp connect: 127.0.0.1:"},
        FaultCase{"SilentServer", "sqlite", [](FaultSetup& f) { f.settings.smtpPort = 0; },
                  "FAIL  smtp greeting: no reply within 2 s"},
        FaultCase{"SilentServerTls", "sqlite",
                  [](FaultSetup& f) {
                    // A silent peer again, but with Tls 1 the first step after connecting is the
                    // TLS handshake. The failure is therefore reported under "smtp tls" and not
                    // "smtp greeting".
                    f.settings.smtpPort = 0;
                    f.settings.tls = 1;
                  },
                  "FAIL  smtp tls: no TLS handshake within 2 s"},
        FaultCase{"TlsToAPlainServer", "sqlite", [](FaultSetup& f) { f.settings.tls = 1; },
                  "FAIL  smtp tls: SSL Handshake failed: wrong version number"},
        FaultCase{"StartTlsNotOffered", "sqlite", [](FaultSetup& f) { f.settings.tls = 2; },
                  "FAIL  smtp starttls: 500 STARTTLS not offered by the server"},
        FaultCase{"SelfSignedCertificate", "sqlite", [](FaultSetup& f) { f.settings.tls = 1; },
                  "FAIL  smtp verify: SSL certificate verify failed: ", true},
        FaultCase{"WrongPassword", "sqlite", [](FaultSetup& f) { f.settings.authPassword = "wrong"; },
                  "FAIL  smtp auth: the server answered 535"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- --send-test and --preview -------------------------------------------------------------------

// A message with its per-letter header values (Date, Message-ID) blanked.
std::string WithoutStamps(const std::string& message) {
  // Replaces each header's value up to its CRLF with "-". For example, "\r\nMessage-ID: <x>\r\n"
  // becomes "\r\nMessage-ID: -\r\n". A missing header is skipped, and one not preceded by CRLF is
  // not matched.
  std::string out = message;
  for (const char* name : {"\r\nDate: ", "\r\nMessage-ID: "}) {
    const size_t at = out.find(name);
    if (at == std::string::npos) continue;
    const size_t start = at + std::string(name).size();
    out.replace(start, out.find("\r\n", start) - start, "-");
  }
  return out;
}

// The demo database reduced to one pending client, 1001, named "Test" with the login "test": the
// daemon's letter to it is the test letter but for the password.
void OnlyTestClient(const Database& db, bool advPassSecur) {
  // With only client 1001's addresses left, it is the only one pending. ADV_PASS_SECUR 1 makes the
  // daemon issue a new password, which the configs remedy says is the effect of that row.
  db.Sql(
      "DELETE FROM client_emails WHERE client_id <> 1001; UPDATE clients SET wbc_name = 'Test' WHERE client_id = "
      "1001; UPDATE logins SET wbl_login_md5 = 'test' WHERE client_id = 1001; UPDATE qvn_configs SET param_val = '" +
      std::string(advPassSecur ? "1" : "0") + "' WHERE param_name = 'ADV_PASS_SECUR'");
}

TEST(SendTestTool, DeliversTheDaemonsOwnLetterWithTheSampleBlock) {
  SqliteDatabase db;
  OnlyTestClient(db, /*advPassSecur=*/true);
  SmtpServer smtp(Auth("mailer:right"));
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.authRequired = "YES", s.authUser = "mailer", s.authPassword = "right";
  // Idle delay 1 so the daemon started later polls soon.
  s.idleDelay = 1;
  test::TempDir base;
  WriteBaseFolder(base.path(), db, s);
  Untouched untouched(base.path(), db);

  auto send = RunTool(base.path(), {"--send-test", "info@romashka.example"});
  EXPECT_EQ(send->Wait(), 0) << send->Out() << send->Err();
  // A null server here because one letter is expected; the count is checked next. The database
  // must still be unchanged, so the tool records no result.
  untouched.Expect(nullptr);
  ASSERT_EQ(smtp.Count(), 1u);
  const std::string out = send->Out();
  EXPECT_NE(out.find("> AUTH LOGIN\n"), std::string::npos) << out;
  // The dialogue is printed with "> " before client lines. The password line must be masked, and
  // its encoded form must not appear.
  EXPECT_NE(out.find("> ****\n"), std::string::npos) << "the password is masked: " << out;
  EXPECT_EQ(out.find("cmlnaHQ="), std::string::npos) << "the password went out in the dialogue";
  EXPECT_NE(out.find("< 250 Message accepted for delivery"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("The server accepted the test letter to info@romashka.example.\n")) << out;
  const test::ReceivedMessage sample = smtp.Messages()[0];
  EXPECT_EQ(sample.to, Lines{"info@romashka.example"});

  // The daemon mails the same client with a newly issued password.
  Daemon daemon(db, s);
  // Waits for both the second letter and the one result row. Sql's output ends in a newline, hence
  // "1\n".
  ASSERT_TRUE(WaitUntil([&] { return smtp.Count() == 2; })) << daemon.Journal();
  ASSERT_TRUE(WaitUntil([&] { return db.Sql("SELECT count(*) FROM mail_results") == "1\n"; }));
  EXPECT_EQ(daemon.Stop(), 0);
  const test::ReceivedMessage real = smtp.Messages()[1];
  // The newly issued password is read back, with the trailing newline removed. It is put in place
  // of SAMPLE-PASSWORD in the daemon's letter, so the sample may differ from the real letter only
  // in its stamps and password.
  std::string password = db.Sql("SELECT pass FROM logins WHERE client_id = 1001");
  password.pop_back();
  ASSERT_EQ(password.size(), 14u);
  std::string expected = WithoutStamps(real.content);
  const size_t at = expected.find(password + "\r\n");
  ASSERT_NE(at, std::string::npos) << expected;
  expected.replace(at, password.size(), "SAMPLE-PASSWORD");
  EXPECT_EQ(WithoutStamps(sample.content), expected);
  EXPECT_EQ(sample.from, real.from);
}

TEST(SendTestTool, AServerThatRefusesGivesExitOne) {
  SqliteDatabase db;
  // A rule is an address, then "=", then the reply the server gives to it.
  SmtpServer smtp(Refusing("nobody@example.org=550 5.1.1 No such user"));
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  test::TempDir base;
  WriteBaseFolder(base.path(), db, s);
  Untouched untouched(base.path(), db);
  auto send = RunTool(base.path(), {"--send-test", "nobody@example.org"});
  EXPECT_EQ(send->Wait(), 1) << send->Out();
  EXPECT_NE(send->Out().find("The test letter was not accepted: 550"), std::string::npos) << send->Out();
  untouched.Expect(&smtp);
}

class PreviewTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PreviewTest, ShowsTheNextPollsLettersAsSentAndChangesNothing) {
  std::unique_ptr<Database> db = MakeDatabase(GetParam());
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  test::TempDir base;
  WriteBaseFolder(base.path(), *db, s);
  Untouched untouched(base.path(), *db);

  auto preview = RunTool(base.path(), {"--preview"});
  EXPECT_EQ(preview->Wait(), 0) << preview->Err();
  std::string out = preview->Out();
  // Six letters are pending but five are shown by default. "--preview 10" shows the sixth.
  EXPECT_TRUE(out.starts_with("The next poll would send 6 letters (as the database stands now); showing 5.\n")) << out;
  EXPECT_NE(out.find("===== Letter 5 of 6 ====="), std::string::npos);
  EXPECT_EQ(out.find("===== Letter 6 of 6 ====="), std::string::npos);
  // The body in UTF-8, the stored password as the letter carries it.
  EXPECT_NE(out.find(" Пароль Rm7kq2Tz"), std::string::npos) << out;
  auto all = RunTool(base.path(), {"--preview", "10"});
  EXPECT_EQ(all->Wait(), 0);
  EXPECT_NE(all->Out().find("===== Letter 6 of 6 ====="), std::string::npos) << all->Out();
  untouched.Expect(&smtp);

  // What the preview showed for a client is what the daemon sends it.
  const size_t from = out.find("RCPT TO:<info@romashka.example>\r\n\r\n");
  ASSERT_NE(from, std::string::npos) << out;
  const size_t begin = from + std::string("RCPT TO:<info@romashka.example>\r\n\r\n").size();
  const std::string shown = out.substr(begin, out.find("\n=====", begin) - begin);
  // The daemon then really sends. Its CP1251 letter, converted and with stamps blanked, must equal
  // the preview, so the preview is the sent message apart from encoding.
  Daemon daemon(*db, s);
  ASSERT_TRUE(WaitUntil([&] { return LettersTo(smtp, "info@romashka.example").size() == 1; })) << daemon.Journal();
  EXPECT_EQ(daemon.Stop(), 0);
  const test::ReceivedMessage* sent = nullptr;
  std::vector<test::ReceivedMessage> messages = smtp.Messages();
  // `sent` points into `messages`, which stays alive until the comparison.
  for (const auto& m : messages)
    if (m.to == Lines{"info@romashka.example"}) sent = &m;
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(WithoutStamps(shown), WithoutStamps(Cp1251ToUtf8(sent->content)));
}

INSTANTIATE_TEST_SUITE_P(Drivers, PreviewTest, ::testing::Values("sqlite", "postgresql"));

TEST(PreviewTool, ANewPasswordShowsAsAPlaceholderAndNoneIsIssued) {
  SqliteDatabase db;
  OnlyTestClient(db, /*advPassSecur=*/true);
  DaemonSettings s;
  test::TempDir base;
  WriteBaseFolder(base.path(), db, s);
  Untouched untouched(base.path(), db);
  auto preview = RunTool(base.path(), {"--preview", "3"});
  EXPECT_EQ(preview->Wait(), 0) << preview->Err();
  // With ADV_PASS_SECUR 1, the preview shows a placeholder instead of the stored password. The
  // unchanged dump shows that no password was issued.
  EXPECT_NE(preview->Out().find(" Пароль <a new password is issued at sending time>\r\n"), std::string::npos)
      << preview->Out();
  EXPECT_EQ(preview->Out().find("Rm7kq2Tz"), std::string::npos);
  untouched.Expect(nullptr);

  // With no addresses left nothing is pending. That is a normal result: a fixed line on output and
  // exit 0.
  db.Sql("DELETE FROM client_emails");
  auto none = RunTool(base.path(), {"--preview"});
  EXPECT_EQ(none->Wait(), 0);
  EXPECT_EQ(none->Out(), "No letters are waiting: the next poll would send nothing.\n");

  // A view that cannot be read is an error, not an empty preview.
  db.Sql("DROP VIEW v_qvn_logins_for_mail");
  // An unreadable view must give exit 1, nothing on output and an error on stderr, instead of the
  // "no letters" line.
  auto broken = RunTool(base.path(), {"--preview"});
  EXPECT_EQ(broken->Wait(), 1);
  EXPECT_EQ(broken->Out(), "");
  EXPECT_TRUE(broken->Err().starts_with("qvnmd: v_qvn_logins_for_mail cannot be read: ")) << broken->Err();
}

// ---- the status line -------------------------------------------------------------------------------

// The notification socket, asked for the status line's messages.
class NotifySocket : public test::NotifySocket {
 public:
  using test::NotifySocket::NotifySocket;
  // A message equal to `pattern` ("#" for any digit), or one holding `part` when it is given.
  bool Has(const std::string& pattern) {
    // Matches the whole message against the pattern, where each "#" stands for one digit. HasPart
    // below accepts any message containing the text.
    Lines got = Received();
    return std::any_of(got.begin(), got.end(), [&](const std::string& m) { return test::MatchesDigits(m, pattern); });
  }
  bool HasPart(const std::string& part) {
    Lines got = Received();
    return std::any_of(got.begin(), got.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
  }
};

TEST(StatusLine, CountsPollsAndOutcomesSinceTheStart) {
  SqliteDatabase db;
  SmtpServer smtp(Refusing("petrov@mail.example=550 5.1.1 No such user"));
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  test::TempDir sockets;
  NotifySocket systemd(sockets / "notify");
  // NOTIFY_SOCKET is the variable systemd uses to give a service the socket for its status
  // messages.
  Daemon daemon(db, s, {"NOTIFY_SOCKET=" + sockets / "notify"});
  // The first poll finds the five demo logins; their six letters end as five accepted, one refused.
  EXPECT_TRUE(WaitUntil([&] {
    // The first status after a poll shows zero outcomes, because it is sent before that poll's
    // letters. The "##:##:##" fields let the times vary.
    return systemd.Has(
        "STATUS=Last poll ##:##:## found 5 logins; since start 0 accepted, 0 refused, 0 not connected; next poll "
        "##:##:##");
  })) << ::testing::PrintToString(systemd.Received());
  // Petrov's address is refused with 550, so the six letters end as five accepted and one refused.
  EXPECT_TRUE(WaitUntil([&] { return systemd.HasPart("; since start 5 accepted, 1 refused, 0 not connected; next"); }))
      << ::testing::PrintToString(systemd.Received());
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_EQ(daemon.Err().find("Sanitizer"), std::string::npos) << daemon.Err();

  // A server that cannot be reached: every letter counts as not connected.
  SqliteDatabase db2;
  DaemonSettings closed;
  // A free port has no listener, so each of the six letters counts as not connected, not as
  // refused.
  closed.smtpPort = test::FreePort();
  test::TempDir sockets2;
  NotifySocket systemd2(sockets2 / "notify");
  Daemon unreachable(db2, closed, {"NOTIFY_SOCKET=" + sockets2 / "notify"});
  EXPECT_TRUE(WaitUntil([&] {
    return systemd2.HasPart("; since start 0 accepted, 0 refused, 6 not connected; next poll ");
  })) << ::testing::PrintToString(systemd2.Received());
  EXPECT_EQ(unreachable.Stop(), 0);
  EXPECT_EQ(unreachable.Err().find("Sanitizer"), std::string::npos) << unreachable.Err();
}

}  // namespace
}  // namespace qvn::e2e
