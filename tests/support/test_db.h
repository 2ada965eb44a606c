// Test databases: the PostgreSQL cluster that scripts/run-tests shares with the whole suite
// (QVN_TEST_PG), a fresh database per test on either driver made empty or from the reference schema
// (scripts/create-db), superuser statements, and the shared server's log of one database.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace qvn::test {

// The shared cluster's connection string, or empty. Under CI (CI set) a missing cluster is a
// failure; run by hand without it, the PostgreSQL cases skip.
std::string SharedPg();
#define QVN_REQUIRE_PG()                                                                        \
  do {                                                                                          \
    if (::qvn::test::SharedPg().empty()) {                                                      \
      if (std::getenv("CI")) FAIL() << "QVN_TEST_PG is not set: run through scripts/run-tests"; \
      GTEST_SKIP() << "QVN_TEST_PG not set (scripts/run-tests starts a cluster)";               \
    }                                                                                           \
  } while (0)

// The native drivers, and the same two databases over ODBC (SQLite's ODBC driver, psqlODBC).
enum class Backend { SQLite, PostgreSQL, OdbcSQLite, OdbcPostgreSQL };
// Names the instances of a test parameterised by Backend.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);
inline bool IsPostgres(Backend backend) { return backend == Backend::PostgreSQL || backend == Backend::OdbcPostgreSQL; }
inline bool IsOdbc(Backend backend) { return backend == Backend::OdbcSQLite || backend == Backend::OdbcPostgreSQL; }
// Every backend, for INSTANTIATE_TEST_SUITE_P.
inline auto AllBackends() {
  return ::testing::Values(Backend::SQLite, Backend::PostgreSQL, Backend::OdbcSQLite, Backend::OdbcPostgreSQL);
}

// QVN_REQUIRE_PG for the PostgreSQL instances of a Backend-parameterised test.
#define QVN_REQUIRE_BACKEND(backend)                        \
  do {                                                      \
    if (::qvn::test::IsPostgres(backend)) QVN_REQUIRE_PG(); \
  } while (0)

// The TNS text that reaches a SQLite file or a database of the shared cluster over ODBC.
std::string OdbcSqlite(const std::string& file);
std::string OdbcPg(const std::string& database);

// Runs one statement as the cluster's superuser; returns the first value of the first row.
std::string PgAdmin(const std::string& conninfo, const std::string& sql);

// scripts/create-db: the reference schema, with the demo data unless `demo` is false, in `target`
// (a SQLite file, or a libpq key=value string for kind "postgresql").
void RunCreateDb(const std::string& kind, const std::string& target, bool demo);

// A new database for one test: a file in a temp folder, or a database of its own on the shared
// cluster (dropped afterwards). server() is the TNS text that reaches it.
class TestDb {
 public:
  TestDb(Backend backend, bool reference_schema, bool demo = true);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& server() const { return server_; }
  const std::string& name() const { return name_; }
  bool pg() const { return IsPostgres(backend_); }
  bool odbc() const { return IsOdbc(backend_); }

  // The shared server's log lines of this database (every statement is logged).
  std::vector<std::string> ServerLog() const;

 private:
  Backend backend_;
  TempDir dir_;
  std::string server_, name_;
};

// Whether any of the lines holds `part`.
bool Contains(const std::vector<std::string>& lines, const std::string& part);

}  // namespace qvn::test
