// The embedded SQLite driver: one database file per session, WAL mode and a busy timeout so
// that any number of sessions can write at once and a writer waits for the lock.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/cp1251.h"
#include "db/database.h"
#include "db/driver.h"

namespace qvn::db {
namespace {

constexpr int kBusyTimeoutMs = 15000;
// The wait for a lock while a stop is under way.
constexpr int kStopBusyTimeoutMs = 1000;

std::atomic<bool> gShortLockWaits{false};

// Waits for a lock as sqlite3_busy_timeout would, but looks at the stop between naps: a wait that
// is already longer than a stop allows ends at once.
int WaitForLock(void* started, int count) {
  using Clock = std::chrono::steady_clock;
  auto& since = *static_cast<Clock::time_point*>(started);
  if (count == 0) since = Clock::now();
  const int limit = gShortLockWaits ? kStopBusyTimeoutMs : kBusyTimeoutMs;
  if (Clock::now() - since >= std::chrono::milliseconds(limit)) return 0;
  static constexpr int kNapsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kNaps = sizeof kNapsMs / sizeof kNapsMs[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(kNapsMs[count < kNaps ? count : kNaps - 1]));
  return 1;
}

[[noreturn]] void Fail(const std::string& what, sqlite3* db) {
  throw DbError(Utf8ToCp1251(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory")));
}

class SqliteRows : public RowSet {
 public:
  SqliteRows(sqlite3* db, sqlite3_stmt* stmt, std::string sql) : db_(db), stmt_(stmt), sql_(std::move(sql)) {}
  ~SqliteRows() override { sqlite3_finalize(stmt_); }

  // Takes the result of the first step.
  void Step(int rc) {
    if (rc == SQLITE_ROW) {
      eof_ = false;
    } else if (rc == SQLITE_DONE) {
      eof_ = true;
    } else {
      eof_ = true;
      Fail("SQLite statement failed (" + SqlForMessage(sql_) + ")", db_);
    }
  }

  int Columns() const override { return sqlite3_column_count(stmt_); }
  std::string_view ColumnName(int column) const override { return sqlite3_column_name(stmt_, column); }
  bool Eof() const override { return eof_; }
  void Next() override {
    if (!eof_) Step(sqlite3_step(stmt_));
  }
  void Rewind() override {
    sqlite3_reset(stmt_);
    Step(sqlite3_step(stmt_));
  }
  bool IsNull(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  bool Integer(int column, int64_t& out) const override {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
    out = sqlite3_column_int64(stmt_, column);
    return true;
  }
  std::string_view Text(int column) const override {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!text) return {};
    return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  bool eof_ = true;
};

class SqliteDriver : public Driver {
 public:
  explicit SqliteDriver(const std::string& path) : path_(path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string message =
          "Cannot open SQLite database \"" + path + "\": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
      sqlite3_close_v2(db_);
      throw DbError(Utf8ToCp1251(message));
    }
    sqlite3_busy_handler(db_, WaitForLock, &waitStarted_);
    sqlite3_extended_result_codes(db_, 1);
    try {  // the first statement reads the file, so a file that is no database fails here
      Exec("PRAGMA journal_mode=WAL", "Cannot open SQLite database \"" + path + "\"");
      Exec("PRAGMA foreign_keys=ON", "Cannot open SQLite database \"" + path + "\"");
    } catch (...) {
      sqlite3_close_v2(db_);
      throw;
    }
    // The file just read through this connection: what Outdated compares the path with later.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }
  }
  ~SqliteDriver() override {
    kept_.clear();
    sqlite3_close_v2(db_);
  }

  Dialect dialect() const override { return Dialect::SQLite; }
  std::string Describe() const override { return std::string("SQLite ") + sqlite3_libversion(); }

  std::unique_ptr<RowSet> Run(const std::string& sql, const std::vector<BoundValue>& values) override {
    // A statement without rows (the procedure calls, run for every letter) is kept for the next
    // run of the same text: compiling it, with the triggers it fires, costs more than running it.
    if (auto kept = kept_.find(sql); kept != kept_.end()) {
      RunWithoutRows(kept->second.get(), sql, values);
      return nullptr;
    }
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt(Prepare(sql));
    if (sqlite3_column_count(stmt.get()) > 0) {
      sqlite3_stmt* raw = stmt.get();
      auto rows = std::make_unique<SqliteRows>(db_, stmt.release(), sql);
      Bind(raw, values);
      rows->Step(sqlite3_step(raw));
      return rows;
    }
    RunWithoutRows(stmt.get(), sql, values);
    if (kept_.size() < kKeptStatements) kept_.emplace(sql, std::move(stmt));
    return nullptr;
  }

  // IMMEDIATE takes the write lock at once, so a writer never fails half-way on a lock it would
  // otherwise have to upgrade to.
  void Begin() override { Exec("BEGIN IMMEDIATE", "SQLite transaction not started"); }
  bool InTransaction() override { return sqlite3_get_autocommit(db_) == 0; }
  void Commit() override {
    if (InTransaction()) Exec("COMMIT", "SQLite commit failed");
  }
  void Rollback() override {
    if (InTransaction()) Exec("ROLLBACK", "SQLite rollback failed");
  }

  // A connection keeps its file open: once the file at the path is deleted or replaced, everything
  // written here goes into a file no one will ever read.
  std::string Outdated() const override {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) return Utf8ToCp1251("SQLite database file \"" + path_ + "\" was deleted.");
    if (st.st_dev != device_ || st.st_ino != inode_)
      return Utf8ToCp1251("SQLite database file \"" + path_ + "\" was replaced.");
    return {};
  }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };

  // A new statement of the text; raises DbError for a text SQLite refuses.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, &tail) != SQLITE_OK)
      Fail("SQLite statement failed (" + SqlForMessage(sql) + ")", db_);
    if (!stmt) throw DbError("SQLite statement is empty");
    std::unique_ptr<sqlite3_stmt, Finalizer> held(stmt);
    for (; tail && *tail; ++tail) {
      if (*tail != ';' && !std::isspace(static_cast<unsigned char>(*tail)))
        throw DbError(Utf8ToCp1251("SQLite runs one statement at a time (" + SqlForMessage(sql) + ")"));
    }
    return held.release();
  }

  // Binds, steps, and leaves the statement reset and unbound for its next run, whatever happened.
  void RunWithoutRows(sqlite3_stmt* stmt, const std::string& sql, const std::vector<BoundValue>& values) {
    struct Reset {
      sqlite3_stmt* stmt;
      ~Reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } reset{stmt};
    Bind(stmt, values);
    const int rc = sqlite3_step(stmt);
    // The error's text is taken before the reset above clears it.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) Fail("SQLite statement failed (" + SqlForMessage(sql) + ")", db_);
  }

  void Bind(sqlite3_stmt* stmt, const std::vector<BoundValue>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      const BoundValue& v = values[i];
      int rc = SQLITE_OK;
      if (v.kind == BoundValue::Kind::Integer)
        rc = sqlite3_bind_int64(stmt, index, v.integer);
      else if (v.kind == BoundValue::Kind::Text)
        rc = sqlite3_bind_text(stmt, index, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
      else
        rc = sqlite3_bind_null(stmt, index);
      if (rc != SQLITE_OK) Fail("SQLite parameter " + std::to_string(index) + " not bound", db_);
    }
  }

  void Exec(const char* sql, const std::string& what) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(what, db_);
  }

  // Statements without rows kept for their next run, by text; a few texts are run over and over.
  static constexpr size_t kKeptStatements = 16;
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, Finalizer>> kept_;
  sqlite3* db_ = nullptr;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::chrono::steady_clock::time_point waitStarted_;  // when the current lock wait began
};

}  // namespace

void ShortenLockWaits(bool shorten) { gShortLockWaits = shorten; }

std::unique_ptr<Driver> ConnectSqlite(const std::string& path) { return std::make_unique<SqliteDriver>(path); }

}  // namespace qvn::db
