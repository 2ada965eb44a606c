/*
 * Connects tests to their databases. SharedPg and the environment give the shared PostgreSQL
 * cluster, and PgAdmin runs superuser statements on it. A TestDb gets a SQLite file in its own
 * temporary folder, or its own database on the cluster, named from the process id and a counter.
 * Either can be filled with the reference schema by scripts/create-db. For ODBC backends the
 * connection text is switched to an ODBC form only after the schema is loaded. The destructor
 * drops the cluster database, and ServerLog picks that database's lines out of the cluster log.
 */
#include "support/test_db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace qvn::test {

std::string SharedPg() {
  // An unset variable yields the empty string that QVN_REQUIRE_PG tests for.
  const char* v = std::getenv("QVN_TEST_PG");
  return v ? v : "";
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::SQLite:
      return "SQLite";
    case Backend::PostgreSQL:
      return "PostgreSQL";
    case Backend::OdbcSQLite:
      return "OdbcSQLite";
    case Backend::OdbcPostgreSQL:
      return "OdbcPostgreSQL";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

std::string OdbcSqlite(const std::string& file) { return "odbc:DRIVER={SQLite3};DATABASE=" + file; }

std::string OdbcPg(const std::string& database) {
  const char* host = std::getenv("QVN_TEST_PG_HOST");
  const char* port = std::getenv("QVN_TEST_PG_PORT");
  // A host or port variable that is not set leaves that value empty in the text.
  return std::string("odbc:DRIVER={PostgreSQL Unicode};SERVER=") + (host ? host : "") + ";PORT=" + (port ? port : "") +
         ";DATABASE=" + database + ";UID=postgres";
}

// The connection is closed on every path. Error text is copied before PQclear frees the result.
std::string PgAdmin(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string m = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("admin connect: " + m);
  }
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  std::string out;
  // For example "SELECT 1" returns "1", while "CREATE DATABASE x" (a command, no rows) returns "".
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) throw std::runtime_error("admin: " + sql + ": " + err);
  return out;
}

void RunCreateDb(const std::string& kind, const std::string& target, bool demo) {
  // Only the script path and the target are shell-quoted; `kind` is passed as is.
  Shell("bash " + ShellQuote(std::string(QVN_SOURCE_DIR) + "/scripts/create-db") + " " + kind + " " +
        ShellQuote(target) + (demo ? "" : " --no-demo"));
}

TestDb::TestDb(Backend backend, bool reference_schema, bool demo) : backend_(backend) {
  if (!IsPostgres(backend)) {
    const std::string file = dir_ / "test.db";
    if (reference_schema) {
      RunCreateDb("sqlite", file, demo);
    } else {
      WriteFile(file, "");  // an empty file is an empty SQLite database
    }
    // Native SQLite is reached through "sqlite:" plus the path.
    server_ = backend == Backend::OdbcSQLite ? OdbcSqlite(file) : "sqlite:" + file;
    return;
  }
  // The counter is shared by all TestDbs in the process and the pid tells apart parallel test
  // processes: in process 4321 the first database is qvn_t4321_0, the next qvn_t4321_1.
  static std::atomic<int> counter{0};
  name_ = "qvn_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  PgAdmin(SharedPg(), "CREATE DATABASE " + name_);
  server_ = SharedPg() + " dbname=" + name_;
  // create-db gets the libpq string, so this runs before server_ is replaced by the ODBC text.
  if (reference_schema) RunCreateDb("postgresql", server_, demo);
  if (backend == Backend::OdbcPostgreSQL) server_ = OdbcPg(name_);
}

TestDb::~TestDb() {
  // Only PostgreSQL databases have a name; SQLite files go with the temporary folder.
  if (name_.empty()) return;
  // Errors are swallowed so the destructor never throws; FORCE drops the database even while
  // connections remain open.
  try {
    PgAdmin(SharedPg(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

std::vector<std::string> TestDb::ServerLog() const {
  std::vector<std::string> lines;
  const char* dir = std::getenv("QVN_TEST_PG_DIR");
  // Without the cluster folder variable there is no log to read, and the result is empty.
  if (!dir) return lines;
  std::ifstream in(std::string(dir) + "/server.log");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + name_ + " ") != std::string::npos) lines.push_back(line);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace qvn::test
