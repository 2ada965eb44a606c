#include "db/mailing_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/oracle_lock.h"

namespace qvn::db {
namespace {

// A text as an SQL string literal.
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// SQLite: an exclusive flock on `<database file>.lock`, which ends with the process.
class FileLock : public MailingLock::Holder {
 public:
  explicit FileLock(std::string path) : path_(std::move(path)) {
    // Never through a symbolic link: the daemon may run as root, and the link could point anywhere.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0 && errno == ELOOP)
      throw Error("Cannot open " + path_ + ": it is a symbolic link, which the daemon does not follow");
    if (fd_ < 0) throw Error("Cannot open " + path_ + ": " + std::strerror(errno));
  }
  ~FileLock() override { close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  std::string SchemaInUse() override { return path_; }
  bool Take() override {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    throw Error("Cannot lock " + path_ + ": " + std::strerror(errno));
  }
  bool StillHeld() override { return true; }  // held until the descriptor closes
  bool CanBeLost() const override { return false; }

 private:
  const std::string path_;
  int fd_ = -1;
};

// PostgreSQL: a session-level advisory lock on a connection of its own, switched to the configured
// schema as the pool's sessions are, so that two daemons reaching one schema by different settings
// (a name, or the user's search path) share one key.
class PostgresLock : public MailingLock::Holder {
 public:
  PostgresLock(const std::string& server, const std::string& user, const std::string& password,
               const std::string& schema) {
    session_.SetUsername(user);
    session_.SetPassword(password);
    session_.SetServer(server);
    session_.Connect();
    if (!schema.empty()) {
      Query use(session_);
      use.SetSQL("alter session set current_schema=" + schema);
      use.Execute();
    }
  }
  ~PostgresLock() override {
    try {
      session_.Disconnect();
    } catch (const std::exception&) {
    }
  }

  // The database and the schema in use after the switch: for the usual lower-case schema names
  // the same key as a daemon that keyed its lock by the setting's text.
  std::string SchemaInUse() override {
    return Ask("pg_catalog.current_database() || ':' || coalesce(pg_catalog.current_schema(), '') as held");
  }
  bool Take() override {
    return Ask("case when pg_catalog.pg_try_advisory_lock(pg_catalog.hashtext(" + Literal("qvnmd:" + SchemaInUse()) +
               ")) then 1 else 0 end as held") == "1";
  }
  // Asks the server whether this connection holds an advisory lock, rather than trusting that a
  // connection that answers is the one that took it.
  bool StillHeld() override {
    return Ask("case when exists (select 1 from pg_catalog.pg_locks where locktype = 'advisory' and granted and "
               "pid = pg_catalog.pg_backend_pid()) then 1 else 0 end as held") == "1";
  }
  bool CanBeLost() const override { return true; }

 private:
  std::string Ask(const std::string& column) {
    Query query(session_);
    query.SetSQL("select " + column);
    query.Open();
    return query.AsString("held");
  }

  Session session_;
};

// The SQLite file a connection has open, as SQLite itself names it (however the ODBC data source
// named it).
std::string MainFile(Session& session) {
  Query list(session);
  list.SetSQL("PRAGMA database_list");
  for (list.Open(); !list.Eof(); list.Next())
    if (list.AsString("name") == "main" && !list.AsString("file").empty()) return list.AsString("file");
  throw Error("The SQLite database reached over ODBC has no file to put the mailing lock beside");
}

// Over ODBC the database itself says which lock applies: the file lock beside a SQLite file, the
// advisory lock on PostgreSQL, DBMS_LOCK on Oracle.
std::unique_ptr<MailingLock::Holder> OdbcHolder(const std::string& server, const std::string& user,
                                                const std::string& password, const std::string& schema) {
  auto session = std::make_unique<Session>();
  session->SetUsername(user);
  session->SetPassword(password);
  session->SetServer(server);
  session->Connect();
  switch (session->dialect()) {
    case Dialect::SQLite:
      return std::make_unique<FileLock>(MainFile(*session) + ".lock");
    case Dialect::Oracle:
      return std::make_unique<OracleLock>(std::move(session), schema);
    case Dialect::PostgreSQL:
      break;
  }
  return std::make_unique<PostgresLock>(server, user, password, schema);
}

}  // namespace

MailingLock::MailingLock(std::string server, std::string user, std::string password, std::string schema)
    : server_(std::move(server)), user_(std::move(user)), password_(std::move(password)), schema_(std::move(schema)) {}

MailingLock::~MailingLock() = default;

void MailingLock::Drop() {
  holder_.reset();
  held_ = false;
}

MailingLock::State MailingLock::Hold() {
  justTaken_ = false;
  try {
    if (held_) {
      const Clock::time_point asked = Clock::now();
      if (holder_->StillHeld()) {
        confirmed_ = asked;
        return State::Held;
      }
      Drop();  // lost with its connection: try to take it again
    }
    if (!holder_) {
      const std::string file = SqliteFile(server_);
      if (!file.empty())
        holder_ = std::make_unique<FileLock>(file + ".lock");
      else if (server_.starts_with("odbc:"))
        holder_ = OdbcHolder(server_, user_, password_, schema_);
      else
        holder_ = std::make_unique<PostgresLock>(server_, user_, password_, schema_);
    }
    const Clock::time_point asked = Clock::now();
    held_ = holder_->Take();
    if (!held_) return State::Taken;
    confirmed_ = asked;
    justTaken_ = true;
    return State::Held;
  } catch (const std::exception& e) {
    Drop();
    error_ = e.what();
    return State::Unknown;
  }
}

bool MailingLock::StillHeld() {
  if (!held_) return false;
  if (!holder_->CanBeLost()) return true;
  // Measured from when the last check was sent: the lock was held then, whatever came after.
  const Clock::time_point asked = Clock::now();
  if (asked - confirmed_ < kWatchInterval) return true;
  try {
    if (holder_->StillHeld()) {
      confirmed_ = asked;
      return true;
    }
    error_ = "the mailing lock's connection no longer holds the lock";
  } catch (const std::exception& e) {
    error_ = e.what();
  }
  Drop();
  return false;
}

std::chrono::milliseconds MailingLock::TakeoverWait() const {
  if (!holder_ || !holder_->CanBeLost()) return std::chrono::milliseconds(0);
  return kWatchInterval + kTakeoverMargin;
}

}  // namespace qvn::db
