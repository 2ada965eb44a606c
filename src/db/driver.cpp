/*
 * Chooses the database driver from the prefix of the server text and finds the local database file
 * that text names. "sqlite:" and "odbc:" select their drivers; any other non-empty text goes to
 * PostgreSQL.
 */
#include "db/driver.h"

#include "base/settings.h"
#include "base/text.h"
#include "db/database.h"
#include "db/odbc_connection_string.h"

namespace qvn::db {

namespace {
constexpr std::string_view kSqlite = "sqlite:";
constexpr std::string_view kOdbc = "odbc:";
}  // namespace

std::string SqliteFile(const std::string& server) {
  // A bare "sqlite:" names no file; this also guarantees path[0] exists below.
  if (!server.starts_with(kSqlite) || server.size() == kSqlite.size()) return {};
  std::string path = server.substr(kSqlite.size());
  // E.g. "sqlite:q.db" gives BaseDir + "q.db"; an absolute path is kept as written.
  return path[0] == '/' ? path : qvn::BaseDir + path;
}

std::string LocalDatabaseFile(const std::string& server) {
  if (!server.starts_with(kOdbc)) return SqliteFile(server);
  const std::string_view connection = std::string_view(server).substr(kOdbc.size());
  const std::optional<std::string> driver = odbc::Attribute(connection, "DRIVER");
  // Any driver name holding "sqlite" in any ASCII case counts; a string without DRIVER, such as a
  // data source name, gives empty.
  if (!driver || LowerAscii(*driver).find("sqlite") == std::string::npos) return {};
  // DATABASE= is returned as written, not resolved against BaseDir.
  return odbc::Attribute(connection, "DATABASE").value_or("");
}

std::unique_ptr<Driver> ConnectDriver(const std::string& server, const std::string& user, const std::string& password) {
  // Checked first, so an empty TNS is reported as such rather than as a failed PostgreSQL
  // connection.
  if (server.empty()) throw DbError("No database server configured (the TNS setting is empty)");
  if (server.starts_with(kSqlite)) {
    std::string path = SqliteFile(server);
    if (path.empty()) throw DbError("Cannot open SQLite database: the server text \"sqlite:\" names no file");
    return ConnectSqlite(path);
  }
  if (server.starts_with(kOdbc)) {
    if (server.size() == kOdbc.size())
      throw DbError("Cannot connect over ODBC: the server text \"odbc:\" holds no connection string");
    return ConnectOdbc(server.substr(kOdbc.size()), user, password);
  }
  return ConnectPostgres(server, user, password);
}

std::string SqlForMessage(std::string_view sql) {
  // At most 200 bytes are kept, and "..." is added only when the text was cut.
  constexpr size_t kMax = 200;
  std::string out(sql.substr(0, kMax));
  if (sql.size() > kMax) out += "...";
  return out;
}

}  // namespace qvn::db
