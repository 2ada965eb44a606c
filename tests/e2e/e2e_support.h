// What the end-to-end tests run: the real qvnmd in a base folder of its own, a real SMTP server
// (scripts/smtp-server.py on aiosmtpd) that saves every message, and a real mailing database
// (SQLite file or PostgreSQL database made by scripts/create-db). Everything started here is
// stopped by its destructor; every wait polls with a generous limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_cluster.h"
#include "base/cp1251.h"

extern char** environ;

namespace qvn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PgCluster;

// Sanitizer builds are several times slower; the limits are generous for them.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 90s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; its standard output, or an exception with its output when it fails.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qvn-e2e.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A child process with its output in files; killed by the destructor if still running.
class Process {
 public:
  Process(const std::vector<std::string>& args, const fs::path& outDir, const std::string& name) {
    out_ = outDir / (name + ".out");
    err_ = outDir / (name + ".err");
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Process() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Running() { return !Reap(); }
  // The number of threads of the running process (0 once it has ended).
  int Threads() const {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
  }
  // Sends `sig` and waits for the end; the exit status, -signal for a death by signal, or none
  // when it did not end within the limit.
  std::optional<int> Stop(int sig = SIGTERM, std::chrono::milliseconds limit = 60s) {
    if (!status_) kill(pid_, sig);
    WaitUntil([this] { return Reap(); }, limit);
    return status_;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  bool Reap() {
    if (status_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return true;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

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

struct SmtpOptions {
  bool tls = false;
  std::string auth;                 // user:password; AUTH becomes required
  std::vector<std::string> refuse;  // ADDRESS=REPLY
};

// scripts/smtp-server.py: aiosmtpd on a free loopback port, saving what it receives.
class SmtpServer {
 public:
  explicit SmtpServer(const SmtpOptions& options = {}) {
    fs::create_directories(dir_.Path() / "mail");
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(QVN_SOURCE_DIR) + "/scripts/smtp-server.py",
                                     "--out",
                                     (dir_.Path() / "mail").string(),
                                     "--port-file",
                                     (dir_.Path() / "port").string()};
    if (options.tls) {
      fs::path cert = dir_.Path() / "cert.pem", key = dir_.Path() / "key.pem";
      Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + Quote(key.string()) +
            " -out " + Quote(cert.string()));
      args.insert(args.end(), {"--cert", cert.string(), "--key", key.string()});
    }
    if (!options.auth.empty()) args.insert(args.end(), {"--auth", options.auth});
    for (const std::string& r : options.refuse) args.insert(args.end(), {"--refuse", r});
    process_ = std::make_unique<Process>(args, dir_.Path(), "smtp");
    if (!WaitUntil([this] { return fs::exists(dir_.Path() / "port") || !process_->Running(); }) ||
        !fs::exists(dir_.Path() / "port"))
      throw std::runtime_error("SMTP server did not start: " + process_->Err());
    port_ = std::stoi(ReadFile(dir_.Path() / "port"));
  }
  ~SmtpServer() { process_->Stop(SIGTERM, 10s); }

  int Port() const { return port_; }
  // Messages completely received so far.
  size_t Count() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.Path() / "mail")) n += e.path().extension() == ".env";
    return n;
  }
  std::vector<Letter> Letters() const {
    std::vector<Letter> letters;
    for (size_t i = 1; fs::exists(dir_.Path() / "mail" / ("message-" + std::to_string(i) + ".env")); ++i) {
      std::string base = (dir_.Path() / "mail" / ("message-" + std::to_string(i))).string();
      Letter l;
      std::istringstream env(ReadFile(base + ".env"));
      std::getline(env, l.from);
      for (std::string line; std::getline(env, line);) l.to.push_back(line);
      std::string eml = ReadFile(base + ".eml");
      size_t split = eml.find("\r\n\r\n");
      l.headers = eml.substr(0, split + 2);
      l.body = Cp1251ToUtf8(split == std::string::npos ? "" : eml.substr(split + 4));
      letters.push_back(l);
    }
    return letters;
  }
  // The letters addressed to `address`.
  std::vector<Letter> To(const std::string& address) const {
    std::vector<Letter> out;
    for (const Letter& l : Letters())
      for (const std::string& t : l.to)
        if (t == address) out.push_back(l);
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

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
  SqliteDatabase() {
    path_ = dir_.Path() / "qvn.db";
    Shell("bash " + Quote(std::string(QVN_SOURCE_DIR) + "/scripts/create-db") + " sqlite " + Quote(path_.string()));
  }
  std::string Tns() const override { return "sqlite:" + path_.string(); }
  std::string User() const override { return "QVN"; }
  std::string Sql(const std::string& sql) const override {
    return Shell("sqlite3 -batch -cmd '.timeout 10000' " + Quote(path_.string()) + " " + Quote(sql));
  }

 private:
  TempDir dir_;
  fs::path path_;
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
    Shell("bash " + Quote(std::string(QVN_SOURCE_DIR) + "/scripts/create-db") + " postgresql " +
          Quote(ConnInfo(name_)));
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
    return Shell("PGCLIENTENCODING=UTF8 PGOPTIONS='-c search_path=qvn' psql -X -q -At -v ON_ERROR_STOP=1 -d " +
                 Quote(ConnInfo(db)) + " -c " + Quote(sql));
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
};

// qvnmd in a base folder of its own with the demo templates; stopped by SIGTERM.
class Daemon {
 public:
  Daemon(const Database& db, const DaemonSettings& s) {
    std::string ini = "[ORACLE]\r\nTNS=\"" + db.Tns() + "\"\r\nUser=" + db.User() + "\r\nPassword=\r\n" +
                      "[Management]\r\nIdleDelay=" + std::to_string(s.idleDelay) +
                      "\r\nIdleBetweenMailDelay=0\r\nDebug=" + std::to_string(s.debug) + "\r\nMDEnabled=1\r\n" +
                      "[Mail]\r\nAuthRequired=" + s.authRequired + "\r\nAuthUser=" + s.authUser +
                      "\r\nAuthPassword=" + s.authPassword +
                      "\r\nMailSender=noreply@qvn.example\r\nSMTPHost=" + s.smtpHost +
                      "\r\nSMTPPort=" + std::to_string(s.smtpPort) + "\r\nTls=" + std::to_string(s.tls) + "\r\n";
    WriteFile(base_.Path() / "QVNMD.ini", ini);
    for (const char* t : {"qvnmdmailheader.txt", "qvnmdmailfooter.txt", "qvnmdmailinvalidfooter.txt"})
      fs::copy_file(fs::path(QVN_SOURCE_DIR) / "scripts/demo-files" / t, base_.Path() / t);
    process_ = std::make_unique<Process>(std::vector<std::string>{QVNMD_PATH, "--base-dir", base_.Path().string()},
                                         base_.Path(), "qvnmd");
  }

  // The journal in UTF-8, LF line ends.
  std::string Journal() const {
    std::string j = Cp1251ToUtf8(ReadFile(base_.Path() / "QVNMD.jrn"));
    std::string out;
    for (char c : j)
      if (c != '\r') out += c;
    return out;
  }
  size_t JournalCount(const std::string& text) const {
    std::string j = Journal();
    size_t n = 0;
    for (size_t at = j.find(text); at != std::string::npos; at = j.find(text, at + 1)) ++n;
    return n;
  }
  // SIGTERM; the exit status (or none when it did not end in time).
  std::optional<int> Stop(std::chrono::milliseconds limit = 60s) { return process_->Stop(SIGTERM, limit); }
  bool Running() { return process_->Running(); }
  int Threads() const { return process_->Threads(); }
  std::string Err() const { return process_->Err(); }

 private:
  TempDir base_;
  std::unique_ptr<Process> process_;
};

}  // namespace qvn::e2e
