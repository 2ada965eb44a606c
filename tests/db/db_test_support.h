// Shared helpers of the db tests: temp folders, the PostgreSQL cluster that scripts/run-tests
// starts (QVN_TEST_PG), a fresh database per test on either driver, and the server's log.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cp1251.h"
#include "db/database.h"

namespace qvn::db::test {

// Texts in the tests are written as UTF-8; the daemon's side is Windows-1251.
inline std::string W(const std::string& utf8) { return Utf8ToCp1251(utf8); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qvn-db-test.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The shared cluster's connection string, or empty. Under CI (CI set) a missing cluster is a
// failure; run by hand without it, the PostgreSQL cases skip.
inline std::string SharedPg() {
  const char* v = std::getenv("QVN_TEST_PG");
  return v ? v : "";
}
#define QVN_REQUIRE_PG()                                                                        \
  do {                                                                                          \
    if (::qvn::db::test::SharedPg().empty()) {                                                  \
      if (std::getenv("CI")) FAIL() << "QVN_TEST_PG is not set: run through scripts/run-tests"; \
      GTEST_SKIP() << "QVN_TEST_PG not set (scripts/run-tests starts a cluster)";               \
    }                                                                                           \
  } while (0)

// Runs one statement as the cluster's superuser; returns the first value of the first row.
inline std::string PgAdmin(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string m = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("admin connect: " + m);
  }
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  std::string out;
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) throw std::runtime_error("admin: " + sql + ": " + err);
  return out;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void RunCreateDb(const std::string& kind, const std::string& target, bool demo) {
  const std::string cmd = std::string("bash ") + QVN_SOURCE_DIR + "/scripts/create-db " + kind + " " +
                          ShellQuote(target) + (demo ? "" : " --no-demo");
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("create-db failed: " + cmd);
}

enum class Backend { SQLite, PostgreSQL };
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

// A new empty database for one test: a file in a temp folder, or a database of its own on the
// shared cluster (dropped afterwards). server() is the TNS text that reaches it.
class TestDb {
 public:
  TestDb(Backend backend, bool reference_schema, bool demo = true) : backend_(backend) {
    if (backend == Backend::SQLite) {
      const std::string file = dir_.path() + "/test.db";
      if (reference_schema) {
        RunCreateDb("sqlite", file, demo);
      } else {
        std::ofstream(file).flush();  // an empty file is an empty SQLite database
      }
      server_ = "sqlite:" + file;
      return;
    }
    static std::atomic<int> counter{0};
    name_ = "qvn_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    PgAdmin(SharedPg(), "CREATE DATABASE " + name_);
    server_ = SharedPg() + " dbname=" + name_;
    if (reference_schema) RunCreateDb("postgresql", server_, demo);
  }
  ~TestDb() {
    if (name_.empty()) return;
    try {
      PgAdmin(SharedPg(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  const std::string& server() const { return server_; }
  const std::string& name() const { return name_; }
  bool pg() const { return backend_ == Backend::PostgreSQL; }

  // The shared server's log lines of this database (every statement is logged).
  std::vector<std::string> ServerLog() const {
    std::vector<std::string> lines;
    const char* dir = std::getenv("QVN_TEST_PG_DIR");
    if (!dir) return lines;
    std::ifstream in(std::string(dir) + "/server.log");
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + name_ + " ") != std::string::npos) lines.push_back(line);
    return lines;
  }

 private:
  Backend backend_;
  TempDir dir_;
  std::string server_, name_;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace qvn::db::test
