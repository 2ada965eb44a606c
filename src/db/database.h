// The database session and query interface the daemon runs its SQL through.
//
// One interface, three drivers chosen by the server text (the TNS setting): "sqlite:PATH" is the
// embedded SQLite database; "odbc:CONNECTION-STRING" is any database an ODBC driver reaches whose
// dialect this system speaks (Oracle, PostgreSQL, SQLite); a postgresql:// or postgres:// URI, a
// key=value string, or any other name (a connection service) is a PostgreSQL server. Texts are Windows-1251 on this
// side and UTF-8 in the database. Every failure raises DbError with a text naming what failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/sql_translate.h"

namespace qvn::db {

class DbError : public qvn::Error {
 public:
  using qvn::Error::Error;
};

// A database reached over ODBC whose SQL this system does not speak (neither Oracle, PostgreSQL
// nor SQLite): no retry can help, so the start is refused.
class UnsupportedDatabase : public DbError {
 public:
  using DbError::DbError;
};

// A date and time as read from the database. The default value is day zero of the date scale,
// 30.12.1899 00:00:00, which is also what a null date reads as where a null cannot be stored.
struct DateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
  bool operator==(const DateTime&) const = default;
};

// The SQLite database file a server text names, relative paths taken from BaseDir; empty when the
// text names no SQLite file.
std::string SqliteFile(const std::string& server);

// The database file the daemon writes through a server text: SQLite's, named by "sqlite:" or by an
// ODBC driver string whose DRIVER is SQLite's (its DATABASE=); empty for a server or a data source.
std::string LocalDatabaseFile(const std::string& server);

// The server text with every password it holds shown as "****": an ODBC string's PWD= and
// Password= values. Other server texts are returned unchanged.
std::string MaskOdbcPasswords(const std::string& server);

// While set (a stop is under way), a session waiting for a locked SQLite database gives up after
// about a second instead of 15 s, so the stop ends in time and what could not be written goes to
// the spool file. Any thread may set it.
void ShortenLockWaits(bool shorten);

class Driver;  // one connection of one database kind (internal to db/)

// A database session: set the parameters, connect, run any number of queries (one thread at a time).
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void SetUsername(const std::string& user);
  void SetPassword(const std::string& password);
  void SetServer(const std::string& server);

  void Connect();
  void Disconnect();  // closing a session that is not connected does nothing
  bool Connected() const;
  // Why the connection no longer reaches the database the server text names (its SQLite file was
  // deleted or replaced); empty while it does, and when not connected.
  std::string Outdated() const;
  // The dialect of the connected database, and what the connection reached (its kind, over ODBC
  // the driver manager, the driver and the server with their versions). Raise DbError when not
  // connected.
  Dialect dialect();
  std::string Describe();

  // Opens an explicit transaction: the statements after it are one unit until Commit or Rollback.
  void Begin();
  bool InTransaction();  // an explicit transaction is open (statements auto-commit otherwise)
  void Commit();
  void Rollback();

  int Tag = 0;  // free for the owner; the pool keeps its disposal mark here (db/pool.h)

  Driver& driver();  // for Query; raises DbError when not connected

 private:
  std::string user_, password_, server_;
  std::unique_ptr<Driver> driver_;
};

enum class ParamType { Unknown, Integer, Text };

// A named parameter of a query (":name" in the SQL text).
class Param {
 public:
  void SetAsInteger(int64_t value);
  void SetAsString(const std::string& value);  // Windows-1251
  void SetDataType(ParamType type);
  void SetSize(int size);        // for a result: a longer value fails the Execute (never cut)
  std::string AsString() const;  // after Execute, for a function block's result
  bool IsNull() const { return null_; }

  // Read by the drivers.
  ParamType type() const { return type_; }
  int64_t integer() const { return integer_; }
  const std::string& text() const { return text_; }
  int size() const { return size_; }
  void SetResult(std::string text, bool null);  // set by the driver after execution

 private:
  ParamType type_ = ParamType::Unknown;
  int64_t integer_ = 0;
  std::string text_;
  int size_ = 0;
  bool null_ = true;
};

class Query {
 public:
  explicit Query(Session& session);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Sets the SQL text (Windows-1251) and finds its named parameters; closes any open row set.
  void SetSQL(std::string_view sql);
  void Prepare();
  Param& ParamByName(std::string_view name);  // raises DbError for a name the text does not hold

  // Runs the statement; opens the row set when it returns rows. A function block
  // ("begin :R := pkg.fn; end;") leaves the value in parameter R and no row set.
  void Execute();
  void Open();  // runs a statement that returns rows and goes to its first row
  void First();
  void Next();
  bool Eof() const;
  void Close();

  // Names of the open row set's columns, in order (empty when none is open).
  std::vector<std::string> FieldNames() const;

  // Fields of the current row, found by name without regard to letter case.
  bool IsNull(std::string_view field) const;
  int32_t AsInteger(std::string_view field) const;     // null reads as 0
  std::string AsString(std::string_view field) const;  // null reads as ""; Windows-1251
  DateTime AsDateTime(std::string_view field) const;   // null reads as day zero

  class Impl;

 private:
  friend void ExecuteAll(Session& session, const std::vector<Query*>& queries);
  std::unique_ptr<Impl> impl_;
};

// Runs the queries of `session` in order, as Execute would, in as few exchanges with the server as
// its driver can (one per 64 statements on PostgreSQL); for statements whose rows are not wanted and that
// hold no function result. Raises DbError for the first that fails; the ones after it are not run.
// Meant for an explicit transaction (Begin): whether the statements before a failure stay without
// one differs between drivers.
void ExecuteAll(Session& session, const std::vector<Query*>& queries);

}  // namespace qvn::db
