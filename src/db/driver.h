// The connection of one database kind behind a Session, and the row set a statement returns.
// Internal to db/: texts here are UTF-8 and the SQL is already translated for the dialect.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql_translate.h"

namespace qvn::db {

// A value bound to one placeholder. Output is a function block's result on Oracle, at most `size`
// characters (0: no bound given), which the driver returns as the one row of the statement.
struct BoundValue {
  enum class Kind { Null, Integer, Text, Output } kind = Kind::Null;
  int64_t integer = 0;
  std::string text;  // UTF-8
  int size = 0;
};

// One statement of a batch: the translated text and its values.
struct Statement {
  std::string sql;
  std::vector<BoundValue> values;
};

// The rows of one statement, read forward; the current row is the first after Run.
class RowSet {
 public:
  virtual ~RowSet() = default;
  virtual int Columns() const = 0;
  virtual std::string_view ColumnName(int column) const = 0;  // UTF-8
  virtual bool Eof() const = 0;
  virtual void Next() = 0;    // raises DbError when the database fails mid-way
  virtual void Rewind() = 0;  // back to the first row
  virtual bool IsNull(int column) const = 0;
  virtual std::string_view Text(int column) const = 0;  // UTF-8; valid until the row changes
  // The value when the database holds it as an integer; false when it must be read as text.
  virtual bool Integer(int, int64_t&) const { return false; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Dialect dialect() const = 0;
  virtual Placeholders placeholders() const { return Placeholders::Numbered; }
  // What the connection reached, for --check: the database kind, and over ODBC the driver manager,
  // the driver and the server with their versions.
  virtual std::string Describe() const = 0;
  // Runs one translated statement; a row set when it returns rows, else nullptr.
  virtual std::unique_ptr<RowSet> Run(const std::string& sql, const std::vector<BoundValue>& values) = 0;
  // Runs the statements in order, their rows discarded, in as few exchanges with the server as the
  // driver can; raises DbError for the first that fails (the ones after it are not run).
  virtual void RunAll(const std::vector<Statement>& statements) {
    for (const Statement& statement : statements) Run(statement.sql, statement.values);
  }
  virtual void Begin() = 0;
  virtual bool InTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // Why this connection no longer reaches the database its server text names (a database file
  // deleted or replaced since it was opened); empty while it does.
  virtual std::string Outdated() const { return {}; }
};

// Connects the driver the server text names (see database.h). Raises DbError.
std::unique_ptr<Driver> ConnectDriver(const std::string& server, const std::string& user, const std::string& password);

std::unique_ptr<Driver> ConnectSqlite(const std::string& path);
std::unique_ptr<Driver> ConnectPostgres(const std::string& server, const std::string& user,
                                        const std::string& password);
// `connection` is the ODBC connection string, the server text after "odbc:".
std::unique_ptr<Driver> ConnectOdbc(const std::string& connection, const std::string& user,
                                    const std::string& password);

// A statement shortened for an error text.
std::string SqlForMessage(std::string_view sql);

}  // namespace qvn::db
