// What the end-to-end tests run: the real qvnmd in a base folder of its own, a real SMTP server
// (scripts/smtp-server.py on aiosmtpd, from the shared test support) that saves every message, and a
// real mailing database (SQLite file or PostgreSQL database made by scripts/create-db). Everything
// started here is stopped by its destructor; every wait polls with a generous limit.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cp1251.h"
#include "net/session_threads.h"
#include "support/pg_cluster.h"
#include "support/process.h"
#include "support/qvnmd.h"
#include "support/smtp_server.h"
#include "support/test_db.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace qvn::e2e {

// An idle daemon runs the main, the service, the worker and the outcome recorder thread (and
// ThreadSanitizer's own background thread in such a build); the first letter starts the session
// loop threads, and the first figures the status line's sender, which stay however many letters follow.
inline int MailedThreads() {
#if defined(__SANITIZE_THREAD__)
  return 6 + net::SessionLoopCount();
#else
  return 5 + net::SessionLoopCount();
#endif
}

using test::PgCluster;
using test::SmtpOptions;
using test::SmtpServer;
using test::WaitUntil;

// One message the SMTP server saved: envelope, header block and the body in UTF-8.
struct Letter {
  std::string from;
  std::vector<std::string> to;
  std::string headers;  // as received, CR LF line ends
  std::string body;     // converted from Windows-1251

  std::string Header(const std::string& name) const {
    std::string key = "\r\n" + name + ": ";
    std::string h = "\r\n" + headers;
    size_t at = h.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return h.substr(at, h.find("\r\n", at) - at);
  }
};

// The letters the server received addressed to `address`.
inline std::vector<Letter> LettersTo(const SmtpServer& smtp, const std::string& address) {
  std::vector<Letter> letters;
  for (const test::ReceivedMessage& m : smtp.Messages()) {
    for (const std::string& to : m.to) {
      if (to != address) continue;
      const size_t split = m.content.find("\r\n\r\n");
      letters.push_back({m.from, m.to, m.content.substr(0, split + 2),
                         Cp1251ToUtf8(split == std::string::npos ? "" : m.content.substr(split + 4))});
    }
  }
  return letters;
}

// A mailing database made from the reference schema with the demo data, queried through the
// command-line clients (sqlite3, psql) so the tests share nothing with the daemon's drivers.
class Database {
 public:
  virtual ~Database() = default;
  // The daemon's [ORACLE] settings for this database.
  virtual std::string Tns() const = 0;
  virtual std::string User() const = 0;
  // Rows of the query's result, columns joined with "|", nulls empty; statements may be chained.
  virtual std::string Sql(const std::string& sql) const = 0;
};

class SqliteDatabase : public Database {
 public:
  SqliteDatabase() : path_(dir_ / "qvn.db") { test::RunCreateDb("sqlite", path_, /*demo=*/true); }
  std::string Tns() const override { return "sqlite:" + path_; }
  std::string User() const override { return "QVN"; }
  std::string Sql(const std::string& sql) const override {
    return test::Shell("sqlite3 -batch -cmd '.timeout 10000' " + test::ShellQuote(path_) + " " + test::ShellQuote(sql));
  }

 private:
  test::TempDir dir_;
  std::string path_;
};

// A database of its own in a PostgreSQL cluster: the suite's shared one (QVN_TEST_PG_HOST and
// QVN_TEST_PG_PORT, set by scripts/run-tests) or a private cluster given by the caller.
class PgDatabase : public Database {
 public:
  explicit PgDatabase(const PgCluster* cluster = nullptr) {
    const char* host = std::getenv("QVN_TEST_PG_HOST");
    const char* port = std::getenv("QVN_TEST_PG_PORT");
    if (!cluster && (!host || !port)) {
      static PgCluster own;  // no shared cluster: one for this test binary, destroyed at its exit
      cluster = &own;
    }
    host_ = cluster ? cluster->Host() : host;
    port_ = cluster ? cluster->Port() : port;
    static std::atomic<int> counter{0};
    name_ = "qvn_e2e_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    Psql("postgres", "CREATE DATABASE " + name_);
    test::RunCreateDb("postgresql", ConnInfo(name_), /*demo=*/true);
  }
  ~PgDatabase() override {
    try {
      Psql("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  std::string Tns() const override { return "host=" + host_ + " port=" + port_ + " dbname=" + name_; }
  std::string User() const override { return "postgres"; }
  std::string Sql(const std::string& sql) const override { return Psql(name_, sql); }

 private:
  std::string ConnInfo(const std::string& db) const {
    return "host=" + host_ + " port=" + port_ + " user=postgres dbname=" + db;
  }
  std::string Psql(const std::string& db, const std::string& sql) const {
    return test::Shell("PGCLIENTENCODING=UTF8 PGOPTIONS='-c search_path=qvn' psql -X -q -At -v ON_ERROR_STOP=1 -d " +
                       test::ShellQuote(ConnInfo(db)) + " -c " + test::ShellQuote(sql));
  }
  std::string host_, port_, name_;
};

// The daemon's settings for one run; the defaults suit a fast test.
struct DaemonSettings {
  std::string smtpHost = "127.0.0.1";
  int smtpPort = 25;
  int tls = 0;
  std::string authRequired = "NO";
  std::string authUser, authPassword;
  int idleDelay = 1;
  int debug = 0;
  std::string management;     // more [Management] lines, each ending in CR LF
  std::string mail;           // more [Mail] lines, each ending in CR LF
  std::string tns;            // empty: the database's own
  std::string currentSchema;  // empty: the key is left out (the default applies)
};

// Fills `dir` as the daemon's base folder: QVNMD.ini for the database and settings, and the demo
// templates.
inline void WriteBaseFolder(const std::string& dir, const Database& db, const DaemonSettings& s) {
  std::string ini = "[ORACLE]\r\nTNS=\"" + (s.tns.empty() ? db.Tns() : s.tns) + "\"\r\nUser=" + db.User() +
                    "\r\nPassword=\r\n" + (s.currentSchema.empty() ? "" : "CurrentSchema=" + s.currentSchema + "\r\n") +
                    "[Management]\r\nIdleDelay=" + std::to_string(s.idleDelay) +
                    "\r\nIdleBetweenMailDelay=0\r\nDebug=" + std::to_string(s.debug) + "\r\nMDEnabled=1\r\n" +
                    s.management + "[Mail]\r\nAuthRequired=" + s.authRequired + "\r\nAuthUser=" + s.authUser +
                    "\r\nAuthPassword=" + s.authPassword +
                    "\r\nMailSender=noreply@qvn.example\r\nSMTPHost=" + s.smtpHost +
                    "\r\nSMTPPort=" + std::to_string(s.smtpPort) + "\r\nTls=" + std::to_string(s.tls) + "\r\n" + s.mail;
  test::WriteFile(dir + "/QVNMD.ini", ini);
  for (const char* t : {"qvnmdmailheader.txt", "qvnmdmailfooter.txt", "qvnmdmailinvalidfooter.txt"})
    std::filesystem::copy_file(std::string(QVN_SOURCE_DIR) + "/scripts/demo-files/" + t, dir + "/" + t);
}

// qvnmd in a base folder of its own with the demo templates; stopped by SIGTERM.
class Daemon {
 public:
  // `env` as for test::Process (NOTIFY_SOCKET=..., say); `prepare` may add files to the base folder
  // before the first start.
  Daemon(const Database& db, const DaemonSettings& s, std::vector<std::string> env = {},
         const std::function<void(const std::string& base)>& prepare = nullptr)
      : env_(std::move(env)) {
    WriteBaseFolder(base_.path(), db, s);
    if (prepare) prepare(base_.path());
    Restart();
  }
  // Starts the daemon (again) in the same base folder; the last one must have ended.
  void Restart() {
    process_ = std::make_unique<test::Qvnmd>(std::vector<std::string>{"--base-dir", base_.path()}, env_);
  }
  const std::string& Base() const { return base_.path(); }
  // Ends the daemon at once, as a crash or a power cut would.
  void Kill() { process_->Stop(SIGKILL, std::chrono::seconds(10)); }

  // The journal in UTF-8, LF line ends.
  std::string Journal() const {
    std::string j = Cp1251ToUtf8(test::ReadFile(base_ / "QVNMD.jrn"));
    std::string out;
    for (char c : j)
      if (c != '\r') out += c;
    return out;
  }
  // QVNMD.ini as the daemon left it.
  std::string SettingsFile() const { return test::ReadFile(base_ / "QVNMD.ini"); }
  size_t JournalCount(const std::string& text) const {
    std::string j = Journal();
    size_t n = 0;
    for (size_t at = j.find(text); at != std::string::npos; at = j.find(text, at + 1)) ++n;
    return n;
  }
  // SIGTERM; the exit status (or none when it did not end in time).
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return process_->Stop(SIGTERM, limit);
  }
  void Signal(int sig) { process_->Signal(sig); }
  bool Running() { return process_->Running(); }
  int Threads() const { return process_->Threads(); }
  int ConnectionsTo(int port) const { return process_->ConnectionsTo(port); }
  std::string Err() const { return process_->Err(); }

 private:
  test::TempDir base_;
  std::vector<std::string> env_;
  std::unique_ptr<test::Qvnmd> process_;
};

// Result rows in mail_results (those matching `where`).
inline int Results(const Database& db, const std::string& where = "1=1") {
  return std::stoi(db.Sql("SELECT count(*) FROM mail_results WHERE " + where));
}

// Every recipient the server took a letter for, with the number of letters.
inline std::map<std::string, int> LettersPerRecipient(const SmtpServer& smtp) {
  std::map<std::string, int> letters;
  for (const test::ReceivedMessage& m : smtp.Messages())
    for (const std::string& to : m.to) ++letters[to];
  return letters;
}

// Letters the server took, per recipient, are one each for `recipients` recipients.
inline void ExpectOneLetterEach(const SmtpServer& smtp, size_t recipients) {
  std::map<std::string, int> letters = LettersPerRecipient(smtp);
  EXPECT_EQ(letters.size(), recipients);
  for (const auto& [to, n] : letters) EXPECT_EQ(n, 1) << to;
}

}  // namespace qvn::e2e
