/*
 * Session keeps its connection texts in Windows-1251 and holds a driver only while connected.
 * Every database operation goes through driver(), which raises DbError when disconnected.
 */
#include "base/cp1251.h"
#include "db/database.h"
#include "db/driver.h"

namespace qvn::db {

Session::Session() = default;
Session::~Session() = default;

void Session::SetUsername(const std::string& user) { user_ = user; }
void Session::SetPassword(const std::string& password) { password_ = password; }
void Session::SetServer(const std::string& server) { server_ = server; }

void Session::Connect() {
  // Connecting an already connected session does nothing. To reconnect, call Disconnect first.
  if (driver_) return;
  driver_ = ConnectDriver(Cp1251ToUtf8(server_), Cp1251ToUtf8(user_), Cp1251ToUtf8(password_));
}

void Session::Disconnect() { driver_.reset(); }

bool Session::Connected() const { return driver_ != nullptr; }

// A session that is not connected is never outdated.
std::string Session::Outdated() const { return driver_ ? driver_->Outdated() : std::string(); }

Dialect Session::dialect() { return driver().dialect(); }
std::string Session::Describe() { return Utf8ToCp1251(driver().Describe()); }

void Session::Begin() { driver().Begin(); }
bool Session::InTransaction() { return driver().InTransaction(); }
void Session::Commit() { driver().Commit(); }
void Session::Rollback() { driver().Rollback(); }

Driver& Session::driver() {
  if (!driver_) throw DbError("Database session is not connected");
  return *driver_;
}

}  // namespace qvn::db
