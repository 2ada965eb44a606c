#include "db/mailing_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/settings.h"
#include "base/text.h"

namespace qvn::db {
namespace {

constexpr std::string_view kSqlite = "sqlite:";

// The schema as PostgreSQL folds an unquoted name; it has been checked to be a plain identifier
// before any statement was sent, and is quoted here as a literal all the same.
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

MailingLock::MailingLock(std::string server, std::string user, std::string password, std::string schema)
    : server_(std::move(server)), user_(std::move(user)), password_(std::move(password)), schema_(std::move(schema)) {}

MailingLock::~MailingLock() { Drop(); }

void MailingLock::Drop() {
  if (session_) {
    try {
      session_->Disconnect();
    } catch (const std::exception&) {
    }
    session_.reset();
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  held_ = false;
}

MailingLock::State MailingLock::Hold() {
  try {
    if (server_.starts_with(kSqlite)) {
      std::string path = server_.substr(kSqlite.size());
      if (!path.empty() && path[0] != '/') path = qvn::BaseDir + path;
      return HoldFile(path + ".lock");
    }
    return HoldPostgres();
  } catch (const std::exception& e) {
    Drop();
    error_ = e.what();
    return State::Unknown;
  }
}

MailingLock::State MailingLock::HoldFile(const std::string& path) {
  if (held_) return State::Held;
  if (fd_ < 0) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = "Cannot open " + path + ": " +
               (errno == ELOOP ? "it is a symbolic link, which the daemon does not follow" : std::strerror(errno));
      return State::Unknown;
    }
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
    return State::Held;
  }
  if (errno == EWOULDBLOCK) return State::Taken;
  error_ = "Cannot lock " + path + ": " + std::strerror(errno);
  Drop();
  return State::Unknown;
}

MailingLock::State MailingLock::HoldPostgres() {
  if (held_) {
    // The lock lives as long as its connection: a statement that fails means both are gone.
    Query check(*session_);
    check.SetSQL("select 1 from pg_catalog.pg_database limit 1");
    try {
      check.Open();
      return State::Held;
    } catch (const std::exception&) {
      Drop();
    }
  }
  if (!session_) {
    auto session = std::make_unique<Session>();
    session->SetUsername(user_);
    session->SetPassword(password_);
    session->SetServer(server_);
    session->Connect();
    session_ = std::move(session);
  }
  Query take(*session_);
  take.SetSQL(
      "select case when pg_catalog.pg_try_advisory_lock(pg_catalog.hashtext('qvnmd:' || "
      "pg_catalog.current_database() || ':' || " +
      Literal(LowerAscii(schema_)) + ")) then 1 else 0 end as held");
  take.Open();
  held_ = take.AsInteger("held") == 1;
  return held_ ? State::Held : State::Taken;
}

}  // namespace qvn::db
