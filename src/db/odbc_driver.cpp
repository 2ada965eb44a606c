// The ODBC driver (unixODBC): one ODBC connection per session, everything through the wide API so
// that texts cross as UTF-16 whatever the driver's own character set. The dialect comes from the
// server's SQL_DBMS_NAME: Oracle runs the system's texts unchanged, PostgreSQL and SQLite get the
// rewriting of their native drivers; any other database is refused at connect.
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "base/cp1251.h"
#include "base/text.h"
#include "db/database.h"
#include "db/driver.h"
#include "db/odbc_api.h"
#include "db/odbc_batch.h"
#include "db/odbc_connection_string.h"
#include "db/odbc_errors.h"
#include "db/odbc_rows.h"

namespace qvn::db {
namespace odbc {
namespace {

constexpr SQLULEN kLoginTimeoutSeconds = 10;

// Connects one at a time: psqlODBC sets the process's locale while it connects and reads the name
// back, so two connects at once can read a name the other has just freed.
std::mutex& ConnectLock() {
  static std::mutex lock;
  return lock;
}

// Oracle's output placeholder when its parameter gives no size: the longest VARCHAR2 of PL/SQL
// (checked against Oracle's documentation only).
constexpr int kDefaultOutputChars = 32767;

// A statement text goes to the driver as it is only when it is ASCII: a driver without the wide API
// (SQLite's, for one) gets it converted by the driver manager to the process's character set, which
// silently changes any other character. The system's own texts are ASCII; data travels as
// parameters, which every driver takes as UTF-16 itself.
std::u16string StatementText(const std::string& sql) {
  for (const unsigned char c : sql) {
    if (c >= 0x80) {
      throw DbError(
          "ODBC: the SQL text holds a character outside ASCII, which the driver manager may change; "
          "pass the value as a parameter: " +
          sql);
    }
  }
  return Wide(sql);
}

struct StatementFree {
  void operator()(SQLHSTMT stmt) const { SQLFreeHandle(SQL_HANDLE_STMT, stmt); }
};
using StatementHandle = std::unique_ptr<void, StatementFree>;

// The values of one run, kept alive until the statement has executed.
struct Bound {
  std::vector<std::u16string> texts;
  std::vector<SQLBIGINT> integers;
  std::vector<SQLLEN> indicators;
};

class OdbcDriver : public Driver {
 public:
  OdbcDriver(const std::string& connection, const std::string& user, const std::string& password)
      : masked_(Masked(connection)) {
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &dbc_)))
      throw DbError("Cannot connect over ODBC: the driver manager gave no connection handle");
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
    std::u16string text = Wide(WithCredentials(connection, user, password));
    SQLRETURN rc;
    {
      std::lock_guard<std::mutex> one(ConnectLock());
      rc = SQLDriverConnectW(dbc_, nullptr, Sql(text), static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
    }
    if (!Succeeded(rc)) {
      std::string state;
      const std::string why = Diagnostics(SQL_HANDLE_DBC, dbc_, &state);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      throw DbError(Utf8ToCp1251(ConnectFailure(connection, masked_, state, why)));
    }
    try {
      dbms_ = Info(dbc_, SQL_DBMS_NAME);
      dialect_ = DialectOf(dbms_, masked_);
      Setup(connection);
    } catch (...) {
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      throw;
    }
  }
  ~OdbcDriver() override {
    kept_.clear();
    if (in_transaction_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  Dialect dialect() const override { return dialect_; }
  Placeholders placeholders() const override { return Placeholders::Positional; }

  std::string Describe() const override {
    auto versioned = [&](SQLUSMALLINT name, SQLUSMALLINT version) {
      const std::string n = Info(dbc_, name), v = Info(dbc_, version);
      return (n.empty() ? "unknown" : n) + (v.empty() ? "" : " " + v);
    };
    return "ODBC: driver manager unixODBC " + Info(dbc_, SQL_DM_VER) + ", driver " +
           versioned(SQL_DRIVER_NAME, SQL_DRIVER_VER) + ", database " + versioned(SQL_DBMS_NAME, SQL_DBMS_VER) +
           ", dialect " + DialectName(dialect_);
  }

  std::unique_ptr<RowSet> Run(const std::string& sql, const std::vector<BoundValue>& values) override {
    SQLHSTMT stmt = Prepared(sql);
    Bound bound;
    BindAll(stmt, sql, values, bound);
    const SQLRETURN rc = SQLExecute(stmt);
    if (!Succeeded(rc) && rc != SQL_NO_DATA) FailOn(stmt, sql);
    SQLSMALLINT columns = 0;
    if (!Succeeded(SQLNumResultCols(stmt, &columns))) FailOn(stmt, sql);
    if (columns > 0) return ReadRows(stmt, columns, sql);
    SQLFreeStmt(stmt, SQL_CLOSE);
    return Outputs(values, bound);
  }

  // Statements of one text in a row go as one run of parameter arrays where the driver takes them.
  void RunAll(const std::vector<Statement>& statements) override {
    for (size_t first = 0, end = 0; first < statements.size(); first = end) {
      for (end = first + 1; end < statements.size() && statements[end].sql == statements[first].sql;) ++end;
      if (end - first > 1 && dialect_ == Dialect::SQLite && RunManyRows(statements, first, end)) continue;
      if (end - first > 1 && RunArray(Prepared(statements[first].sql), statements, first, end)) continue;
      for (size_t i = first; i < end; ++i) Run(statements[i].sql, statements[i].values);
    }
  }

  // Manual commit for the transaction: the driver then begins one with the next statement.
  void Begin() override {
    if (in_transaction_) return;
    SetAutocommit(false, "ODBC transaction not started");
    in_transaction_ = true;
  }
  bool InTransaction() override { return in_transaction_; }
  void Commit() override { End(SQL_COMMIT, "ODBC commit failed"); }
  void Rollback() override { End(SQL_ROLLBACK, "ODBC rollback failed"); }

  // SQLite over ODBC keeps its file open as the native driver does: see SqliteDriver::Outdated.
  std::string Outdated() const override {
    if (file_.empty()) return {};
    struct stat st;
    if (stat(file_.c_str(), &st) != 0) return Utf8ToCp1251("SQLite database file \"" + file_ + "\" was deleted.");
    if (st.st_dev != device_ || st.st_ino != inode_)
      return Utf8ToCp1251("SQLite database file \"" + file_ + "\" was replaced.");
    return {};
  }

 private:
  // What each dialect's native driver sets on a new connection.
  void Setup(const std::string& connection) {
    if (dialect_ == Dialect::PostgreSQL) {
      Direct("SET datestyle TO ISO");
      Direct("SET application_name TO 'qvnmd'");
    }
    if (dialect_ == Dialect::SQLite) {
      Direct("PRAGMA journal_mode=WAL");
      Direct("PRAGMA foreign_keys=ON");
      file_ = Attribute(connection, "DATABASE").value_or("");
      struct stat st;
      if (!file_.empty() && stat(file_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
      } else {
        file_.clear();
      }
    }
  }

  // SQLite's ODBC driver compiles a statement again at every execution, each value set of a parameter
  // array included, and a procedure's insert compiles its trigger with it: a run of one INSERT text
  // goes as inserts of many rows instead, each compiled once. False when the text is no such INSERT.
  bool RunManyRows(const std::vector<Statement>& statements, size_t first, size_t end) {
    const size_t markers = statements[first].values.size();
    if (markers == 0 || ManyRowsInsert(statements[first].sql, 2).empty()) return false;
    const size_t per_run = std::max<size_t>(1, std::min(kRowsPerInsert, kMarkersPerStatement / markers));
    for (size_t from = first; from < end; from += per_run) {
      const size_t rows = std::min(per_run, end - from);
      std::vector<BoundValue> values;
      values.reserve(rows * markers);
      for (size_t i = from; i < from + rows; ++i)
        values.insert(values.end(), statements[i].values.begin(), statements[i].values.end());
      // A failure is named by the statement the caller sent, not the many-row text made of it.
      const std::string& named = statements[first].sql;
      SQLHSTMT stmt = Prepared(ManyRowsInsert(named, rows));
      Bound bound;
      BindAll(stmt, named, values, bound);
      const SQLRETURN rc = SQLExecute(stmt);
      if (!Succeeded(rc) && rc != SQL_NO_DATA) FailOn(stmt, named);
      SQLFreeStmt(stmt, SQL_CLOSE);
    }
    return true;
  }

  // A statement run once, its rows (if any) discarded.
  void Direct(const std::string& sql) {
    SQLHSTMT raw = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &raw))) FailOnConnection("ODBC statement not allocated");
    StatementHandle stmt(raw);
    std::u16string text = StatementText(sql);
    const SQLRETURN rc = SQLExecDirectW(raw, Sql(text), static_cast<SQLINTEGER>(text.size()));
    if (!Succeeded(rc) && rc != SQL_NO_DATA) FailOn(raw, sql);
  }

  // The prepared statement of the text: kept for its next run, since each letter's outcome runs
  // the same few texts over and over.
  SQLHSTMT Prepared(const std::string& sql) {
    if (auto kept = kept_.find(sql); kept != kept_.end()) {
      SQLFreeStmt(kept->second.get(), SQL_RESET_PARAMS);
      return kept->second.get();
    }
    if (kept_.size() >= kKeptStatements) kept_.clear();
    SQLHSTMT raw = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &raw))) FailOnConnection("ODBC statement not allocated");
    StatementHandle stmt(raw);
    std::u16string text = StatementText(sql);
    if (!Succeeded(SQLPrepareW(raw, Sql(text), static_cast<SQLINTEGER>(text.size())))) FailOn(raw, sql);
    return kept_.emplace(sql, std::move(stmt)).first->second.get();
  }

  // Integers go as 32-bit INTEGER when they fit (every integer the system sends does), so that a
  // server that types its parameters finds the procedures' integer signatures.
  void BindAll(SQLHSTMT stmt, const std::string& sql, const std::vector<BoundValue>& values, Bound& b) {
    b.texts.resize(values.size());
    b.integers.resize(values.size());
    b.indicators.assign(values.size(), 0);
    for (size_t i = 0; i < values.size(); ++i) {
      const BoundValue& v = values[i];
      const auto n = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc = SQL_SUCCESS;
      if (v.kind == BoundValue::Kind::Integer) {
        b.integers[i] = v.integer;
        const bool small = v.integer >= INT32_MIN && v.integer <= INT32_MAX;
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, small ? SQL_INTEGER : SQL_BIGINT, 0, 0,
                              &b.integers[i], 0, &b.indicators[i]);
      } else if (v.kind == BoundValue::Kind::Text) {
        b.texts[i] = Wide(v.text);
        b.indicators[i] = static_cast<SQLLEN>(b.texts[i].size() * sizeof(SQLWCHAR));
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                              std::max<SQLULEN>(b.texts[i].size(), 1), 0, Sql(b.texts[i]), b.indicators[i],
                              &b.indicators[i]);
      } else if (v.kind == BoundValue::Kind::Output) {
        const size_t chars = v.size > 0 ? static_cast<size_t>(v.size) : kDefaultOutputChars;
        b.texts[i].assign(chars + 1, u'\0');
        rc = SQLBindParameter(stmt, n, SQL_PARAM_OUTPUT, SQL_C_WCHAR, SQL_WVARCHAR, chars, 0, Sql(b.texts[i]),
                              static_cast<SQLLEN>(b.texts[i].size() * sizeof(SQLWCHAR)), &b.indicators[i]);
      } else {
        b.indicators[i] = SQL_NULL_DATA;
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0, &b.indicators[i]);
      }
      if (!Succeeded(rc)) FailOn(stmt, sql);
    }
  }

  // The output placeholders' values as the statement's one row; nullptr when it has none.
  static std::unique_ptr<RowSet> Outputs(const std::vector<BoundValue>& values, Bound& b) {
    std::vector<std::string> names;
    std::vector<Cell> row;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].kind != BoundValue::Kind::Output) continue;
      names.push_back("result");
      Cell& cell = row.emplace_back();
      if (b.indicators[i] == SQL_NULL_DATA) continue;
      size_t chars = b.texts[i].size() - 1;
      if (b.indicators[i] >= 0) chars = std::min(chars, static_cast<size_t>(b.indicators[i]) / sizeof(SQLWCHAR));
      cell = {false, false, 0, Narrow(reinterpret_cast<const SQLWCHAR*>(b.texts[i].data()), chars)};
    }
    if (names.empty()) return nullptr;
    std::vector<std::vector<Cell>> rows;
    rows.push_back(std::move(row));
    return std::make_unique<Rows>(std::move(names), std::move(rows));
  }

  void SetAutocommit(bool on, const char* what) {
    const auto value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    if (!Succeeded(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0)))
      FailOnConnection(what);
  }

  void End(SQLSMALLINT how, const char* what) {
    if (!in_transaction_) return;
    in_transaction_ = false;
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
    const std::string why = Succeeded(rc) ? std::string() : Diagnostics(SQL_HANDLE_DBC, dbc_);
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (!why.empty()) throw DbError(Utf8ToCp1251(std::string(what) + ": " + why));
  }

  [[noreturn]] void FailOn(SQLHSTMT stmt, const std::string& sql) {
    const std::string why = Diagnostics(SQL_HANDLE_STMT, stmt);
    SQLFreeStmt(stmt, SQL_CLOSE);
    throw DbError(Utf8ToCp1251("ODBC statement failed (" + SqlForMessage(sql) + "): " + why));
  }
  [[noreturn]] void FailOnConnection(const std::string& what) {
    throw DbError(Utf8ToCp1251(what + ": " + Diagnostics(SQL_HANDLE_DBC, dbc_)));
  }

  static constexpr size_t kKeptStatements = 16;
  // Rows of one many-row insert, and SQLite's oldest limit on markers in a statement.
  static constexpr size_t kRowsPerInsert = 128;
  static constexpr size_t kMarkersPerStatement = 999;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  std::string masked_, dbms_;
  Dialect dialect_ = Dialect::Oracle;
  bool in_transaction_ = false;
  std::unordered_map<std::string, StatementHandle> kept_;
  std::string file_;  // SQLite: the database file, while it existed at connect
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace
}  // namespace odbc

std::unique_ptr<Driver> ConnectOdbc(const std::string& connection, const std::string& user,
                                    const std::string& password) {
  return std::make_unique<odbc::OdbcDriver>(connection, user, password);
}

}  // namespace qvn::db
