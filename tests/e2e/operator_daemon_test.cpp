// What an operator's systemd set-up relies on, with the real daemon: SIGHUP reopens a rotated
// journal and mailing goes on; passwords handed over as systemd credentials log in at the SMTP
// server and the PostgreSQL server and never reach the settings file.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace qvn::e2e {
namespace {

// Runs the daemon and its --check tool against throwaway databases and a test SMTP server, and
// checks what an operator's systemd set-up depends on. Each test builds its peers, fills
// DaemonSettings, starts the process with extra environment entries where needed, and polls with
// WaitUntil until mail_results or the journal shows progress. It then stops the daemon and reads
// its exit status, journal, settings file or tool output. kSentLine is the journal prefix of a
// delivered letter, used to see which journal file a letter's line reached.
constexpr const char* kSentLine = "> Письмо по адресу \"";

// Sql returns the count as text, and stoi reads only its leading number. The default "1=1" counts
// every row, so Count(db) >= 6 means the six letters of the demo data's first poll all have a
// result.
int Count(const Database& db, const std::string& where = "1=1") {
  return std::stoi(db.Sql("SELECT count(*) FROM mail_results WHERE " + where));
}

// logrotate's "create" and "postrotate systemctl reload": the journal renamed, then SIGHUP.
TEST(Signals, HangupReopensARotatedJournalAndMailingGoesOn) {
  // Plain default settings: no authentication, and the daemon is pointed only at the test server's
  // port.
  SqliteDatabase db;
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  Daemon daemon(db, s);
  // Waiting for all six results before moving the journal ensures the start line and the first
  // poll's lines are already written to the file that becomes the rotated one.
  ASSERT_TRUE(WaitUntil([&] { return Count(db) >= 6; })) << daemon.Journal() << daemon.Err();
  const std::string journal = daemon.Base() + "/QVNMD.jrn";
  const std::string rotated = journal + ".1";
  // Renaming only moves the name. The test expects the daemon to go on using the moved file until
  // it is told to reopen.
  ASSERT_EQ(std::rename(journal.c_str(), rotated.c_str()), 0);
  daemon.Signal(SIGHUP);
  // The signal is handled while the daemon runs, so the new file appearing under the old name is
  // polled for rather than checked once.
  ASSERT_TRUE(WaitUntil([&] { return test::Exists(journal); })) << daemon.Err();
  EXPECT_TRUE(daemon.Running()) << "SIGHUP must not end the daemon";

  // A client pending again is mailed, and its line goes to the new file.
  db.Sql("UPDATE clients SET invitation_sent_at = NULL WHERE client_id = 1001");
  // Clearing invitation_sent_at makes client 1001 pending again. Its kSentLine can then only come
  // from a poll after the reopening, and JournalCount finds it in the file now named QVNMD.jrn.
  ASSERT_TRUE(WaitUntil([&] { return daemon.JournalCount(kSentLine) >= 1; })) << daemon.Journal() << daemon.Err();
  // Stop gives an empty optional when no exit status is known, so has_value is asserted before the
  // status is read.
  std::optional<int> status = daemon.Stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << daemon.Err();
  EXPECT_NE(daemon.Journal().find("> QVN Mail Daemon stopped..."), std::string::npos);
  // The rotated file is converted from CP1251 so its text can be searched with UTF-8 literals. The
  // start line must be there, and the stop line must not, which shows every line after SIGHUP went
  // to the new file.
  const std::string old = Cp1251ToUtf8(test::ReadFile(rotated));
  EXPECT_NE(old.find("> QVN Mail Daemon started..."), std::string::npos);
  EXPECT_EQ(old.find("> QVN Mail Daemon stopped..."), std::string::npos) << "nothing after the reopening";
}

// A database of the private cluster reached as a user that must give its password.
class PasswordDatabase : public PgDatabase {
 public:
  // Only the login name differs from PgDatabase. qvn_mailer is the role that the pg_hba.conf rules
  // added below make authenticate with scram-sha-256.
  explicit PasswordDatabase(const PgCluster& cluster) : PgDatabase(&cluster) {}
  std::string User() const override { return "qvn_mailer"; }
};

TEST(Credentials, BothPasswordsComeFromTheCredentialsAndStayOutOfTheFile) {
  PgCluster cluster;
  // The two rules are written before the existing ones because PostgreSQL takes the first matching
  // line of pg_hba.conf. After the cluster's own rules they would not be reached.
  const std::string hba = cluster.Host() + "/data/pg_hba.conf";
  const std::string rules = test::ReadFile(hba);
  test::WriteFile(hba, "local all qvn_mailer scram-sha-256\nhost all qvn_mailer 127.0.0.1/32 scram-sha-256\n" + rules);
  // One psql call creates the role with the password and reloads the configuration, so the edited
  // pg_hba.conf applies to the daemon's connection. ON_ERROR_STOP makes a failing statement end
  // psql with an error.
  test::Shell("psql -X -q -At -v ON_ERROR_STOP=1 -d " + test::ShellQuote(cluster.ConnInfo()) + " -c " +
              test::ShellQuote("CREATE ROLE qvn_mailer LOGIN SUPERUSER PASSWORD 'db S3cret'; SELECT pg_reload_conf()"));
  PasswordDatabase db(cluster);

  SmtpOptions o;
  // The server accepts only this user and password. The settings below carry a different
  // AuthPassword, so only the credential file can make the login succeed.
  o.auth = "mailer:smtp S3cret";
  SmtpServer smtp(o);
  test::TempDir credentials;
  // The database password file ends in a newline and the SMTP one does not. Both logins succeeding
  // shows both forms are read as the same password.
  test::WriteFile(credentials / "db-password", "db S3cret\n");
  test::WriteFile(credentials / "smtp-password", "smtp S3cret");
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.authRequired = "YES";
  s.authUser = "mailer";
  s.authPassword = "not this one";
  // CREDENTIALS_DIRECTORY is the variable systemd sets for a unit's credentials.
  Daemon daemon(db, s, {"CREDENTIALS_DIRECTORY=" + credentials.path()});
  ASSERT_TRUE(WaitUntil([&] { return Count(db) >= 6; })) << daemon.Journal() << daemon.Err();
  ASSERT_EQ(daemon.Stop(), 0);
  // No error codes and six letters at the server mean both logins worked. Every check below
  // searches for "S3cret", which is part of both passwords, so one search covers both.
  EXPECT_EQ(Count(db, "code_err IS NOT NULL"), 0);
  EXPECT_EQ(smtp.Count(), 6u);
  const std::string ini = daemon.SettingsFile();
  EXPECT_EQ(ini.find("S3cret"), std::string::npos) << ini;
  // The database password key stays empty, and AuthPassword keeps its settings value. The lines
  // are CRLF-ended, so the match also pins each key to a whole line.
  EXPECT_NE(ini.find("\r\nPassword=\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\r\nAuthPassword=not this one\r\n"), std::string::npos) << ini;
  EXPECT_EQ(daemon.Journal().find("S3cret"), std::string::npos);
}

// ---- --check: what runs, though likely not as meant -------------------------------------------

// The WARN lines of a --check output.
std::vector<std::string> WarnLines(const std::string& out) {
  // Filters by the six-character "WARN  " prefix, keeping the order of the output. getline drops
  // the newline, so each kept line is the bare text.
  std::vector<std::string> warns;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("WARN  ")) warns.push_back(line);
  return warns;
}

// Replaces the first `from` of the text with `to`.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  // When `from` is missing, ASSERT_NE records a fatal failure but returns only from this helper.
  // The caller's test goes on with the text unchanged.
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// name labels failures. change edits the QVNMD.ini text in place and may write unit files into the
// `units` folder or point at `elsewhere`, a folder outside it.
struct WarnCase {
  const char* name;
  std::function<void(std::string& ini, const std::string& units, const std::string& elsewhere)> change;
  std::vector<std::string> warns;  // the start of each WARN line, in order
};

TEST(CheckWarnings, EachGivesItsWarnLineAndTheCheckStillPasses) {
  SqliteDatabase db;
  SmtpOptions o;
  o.auth = "mailer:S3cret";
  SmtpServer smtp(o);
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  s.authRequired = "YES";
  s.authUser = "mailer";
  s.authPassword = "S3cret";
  // The settings keep Tls=0 with AuthRequired=YES, so this warning is expected in every case
  // except the Tls=7 one, where its wording changes. Only the part up to " - " is compared,
  // leaving the remedy text free.
  const std::string password_warn =
      "WARN  settings: [Mail] AuthRequired = YES with Tls = 0: the SMTP password would cross the network in clear "
      "text - ";
  // Tns starts with "sqlite:", 7 characters, as the "sqlite:/nonexistent-folder/qvn.db" value
  // elsewhere shows. The rest is the database file, and its parent folder is the database folder
  // that the sandbox cases list as writable.
  const std::string db_folder = std::filesystem::path(db.Tns().substr(7)).parent_path();
  const WarnCase cases[] = {
      {"nothing but the password in clear",
       [](std::string&, const std::string&, const std::string&) {},
       {password_warn}},
      {"misspelt key",
       [](std::string& ini, const std::string&, const std::string&) {
         // The misspelt key goes before the real SMTPHost line, which stays intact, so the check
         // still connects and only the unknown key is warned about.
         Replace(ini, "SMTPHost=", "SMTPHots=x\r\nSMTPHost=");
       },
       {"WARN  settings: [Mail] SMTPHots is not a key the daemon knows; it is ignored - ", password_warn}},
      {"text after a number",
       [](std::string& ini, const std::string&, const std::string&) {
         // The expected text says the value is read as 1 either way. Only the warning shows the
         // trailing text.
         Replace(ini, "IdleDelay=1", "IdleDelay=1 ; a second");
       },
       {"WARN  settings: [Management] IdleDelay = \"1 ; a second\" is read as 1: the text after the number is ignored "
        "- ",
        password_warn}},
      {"a comment after a text",
       [](std::string& ini, const std::string&, const std::string&) {
         // For a text key the whole rest of the line is the value. The check reports that it looks
         // like a value followed by a comment.
         Replace(ini, "User=QVN", "User=QVN ; the owner");
       },
       {"WARN  settings: [ORACLE] User = QVN ; the owner looks like a value with a comment after it; ", password_warn}},
      {"Tls out of range",
       [](std::string& ini, const std::string&, const std::string&) { Replace(ini, "Tls=0", "Tls=7"); },
       {"WARN  settings: [Mail] Tls = 7 is outside its range (0 plain, 1 TLS from the first byte, 2 STARTTLS; others "
        "run plain); the daemon would run with 7 - ",
        "WARN  settings: [Mail] AuthRequired = YES with Tls = 7: "}},
      {"journal outside the unit's writable folders",
       [&](std::string& ini, const std::string& units, const std::string& elsewhere) {
         // ReadWritePaths= lists /nowhere, then an empty assignment, which in systemd clears the
         // list. It then lists the unit folder and the database folder, the latter with "-",
         // systemd's ignore-if-missing prefix. `elsewhere`, which holds the journal, is never
         // writable.
         Replace(ini, "[Mail]", "[Journal]\r\nFileName=" + elsewhere + "/QVNMD.jrn\r\n[Mail]");
         test::WriteFile(units + "/qvnmd.service",
                         "[Service]\nReadWritePaths=/nowhere\nReadWritePaths=\n"
                         "ReadWritePaths=" +
                             units + " -" + db_folder + "\n");
       },
       {password_warn, "WARN  sandbox: "}},
      {"a drop-in of the alias lets it write there",
       [&](std::string& ini, const std::string& units, const std::string& elsewhere) {
         // The same journal move, but the unit itself does not list `elsewhere`. A drop-in for
         // QVNMDService.service adds it, and only the password warning remaining shows the check
         // takes that drop-in into account.
         Replace(ini, "[Mail]", "[Journal]\r\nFileName=" + elsewhere + "/QVNMD.jrn\r\n[Mail]");
         test::WriteFile(units + "/qvnmd.service", "[Service]\nReadWritePaths=" + units + " " + db_folder + "\n");
         std::filesystem::create_directory(units + "/QVNMDService.service.d");
         test::WriteFile(units + "/QVNMDService.service.d/journal.conf",
                         "[Service]\nReadWritePaths=-" + elsewhere + "\n");
       },
       {password_warn}},
  };
  // Fresh folders for each case, so unit files or drop-ins written by one case cannot change the
  // next.
  for (const WarnCase& c : cases) {
    test::TempDir units, elsewhere;
    // QVNMD_UNIT_DIR names the same folder, so unit files a case writes next to QVNMD.ini are the
    // ones the check reads.
    WriteBaseFolder(units.path(), db, s);  // the unit folder doubles as the base folder
    std::string ini = test::ReadFile(units / "QVNMD.ini");
    c.change(ini, units.path(), elsewhere.path());
    test::WriteFile(units / "QVNMD.ini", ini);
    test::Qvnmd check({"--base-dir", units.path(), "--check"}, {"QVNMD_UNIT_DIR=" + units.path()});
    // Warnings never fail the check: exit 0 and the closing "All checks passed." line are required
    // in every case.
    ASSERT_EQ(check.Wait(std::chrono::seconds(60)), 0) << c.name << "\n" << check.Out() << check.Err();
    EXPECT_TRUE(check.Out().ends_with("All checks passed.\n")) << c.name << "\n" << check.Out();
    const std::vector<std::string> warns = WarnLines(check.Out());
    // The number of WARN lines must match exactly. Each line is compared only by its start, in
    // order.
    ASSERT_EQ(warns.size(), c.warns.size()) << c.name << "\n" << check.Out();
    for (size_t i = 0; i < warns.size(); ++i)
      EXPECT_TRUE(warns[i].starts_with(c.warns[i])) << c.name << "\n" << warns[i];
    // Only the journal case also has its full sandbox line checked, naming the journal's folder
    // and the unit file that lacks it.
    if (std::string(c.name).starts_with("journal")) {
      EXPECT_NE(check.Out().find("WARN  sandbox: " + elsewhere.path() +
                                 " (the journal's folder) is not among "
                                 "ReadWritePaths= of " +
                                 units.path() + "/qvnmd.service"),
                std::string::npos)
          << check.Out();
    }
  }
}

// --check names where each password comes from, never the password.
TEST(CheckWarnings, PasswordsAreShownWithWhereTheyCameFrom) {
  SqliteDatabase db;
  SmtpServer smtp;
  DaemonSettings s;
  s.smtpPort = smtp.Port();
  test::TempDir base, credentials;
  WriteBaseFolder(base.path(), db, s);
  // Only the SMTP password comes from a credential. The database password stays in the settings
  // file, so the output must show two different sources.
  test::WriteFile(credentials / "smtp-password", "smtp S3cret");
  test::Qvnmd check({"--base-dir", base.path(), "--check"}, {"CREDENTIALS_DIRECTORY=" + credentials.path()});
  ASSERT_EQ(check.Wait(std::chrono::seconds(60)), 0) << check.Out() << check.Err();
  // Each password appears as **** with its source, and the credential line gives the file's full
  // path.
  EXPECT_NE(check.Out().find("[ORACLE] Password = **** (from the settings file)\n"), std::string::npos) << check.Out();
  EXPECT_NE(
      check.Out().find("[Mail] AuthPassword = **** (from the credential " + credentials / "smtp-password" + ")\n"),
      std::string::npos)
      << check.Out();
  EXPECT_EQ(check.Out().find("S3cret"), std::string::npos);
}

}  // namespace
}  // namespace qvn::e2e
