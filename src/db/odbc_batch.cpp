/*
 * Runs one prepared statement over many value sets through ODBC parameter arrays, and builds
 * multi-row INSERT text. RunArray sets column-wise binding and the set count, then has Bind fill
 * one Column per placeholder with every row's value. It executes once and checks both the return
 * code and each set's status, and a local guard resets the statement on every exit. ManyRowsInsert
 * repeats a trailing tuple made only of markers, so that several rows go in one statement.
 */
#include "db/odbc_batch.h"

#include <sqlext.h>

#include <cctype>
#include <cstdint>

#include "base/cp1251.h"
#include "db/database.h"
#include "db/odbc_api.h"

namespace qvn::db::odbc {
namespace {

// The values of one placeholder for every value set: integers, or texts of one fixed width.
struct Column {
  // Bind fills only one of integers and texts for a column. In texts each row has a fixed slot of
  // `width` characters, padded with zeros.
  std::vector<SQLBIGINT> integers;
  std::vector<SQLWCHAR> texts;
  std::vector<SQLLEN> indicators;
};

// A column is bound as text when any of its rows holds text, and then the integers of other rows
// go as their decimal text. Otherwise it is bound as integers, declared SQL_INTEGER when every
// integer fits in 32 bits.
bool Bind(SQLHSTMT stmt, SQLUSMALLINT number, const std::vector<Statement>& statements, size_t first, size_t end,
          Column& column) {
  const size_t rows = end - first, index = number - 1u;
  bool text = false, small = true;
  // The width is the longest text plus its terminator, starting at 1 so that empty texts still get
  // a slot. For "ab" and "xyz" the width is 4 and the column size 3.
  size_t width = 1;
  std::vector<std::u16string> wide(rows);
  for (size_t r = 0; r < rows; ++r) {
    const BoundValue& v = statements[first + r].values[index];
    if (v.kind == BoundValue::Kind::Text) {
      text = true;
      wide[r] = Wide(v.text);
      width = std::max(width, wide[r].size() + 1);
    } else if (v.kind == BoundValue::Kind::Integer) {
      small = small && v.integer >= INT32_MIN && v.integer <= INT32_MAX;
    }
  }
  // Every row starts as NULL; only rows that get a value have their indicator changed.
  column.indicators.assign(rows, SQL_NULL_DATA);
  if (text) {
    column.texts.assign(rows * width, 0);
    for (size_t r = 0; r < rows; ++r) {
      const BoundValue& v = statements[first + r].values[index];
      if (v.kind == BoundValue::Kind::Null) continue;
      const std::u16string value = v.kind == BoundValue::Kind::Integer ? Wide(std::to_string(v.integer)) : wide[r];
      std::copy(value.begin(), value.end(), column.texts.begin() + static_cast<std::ptrdiff_t>(r * width));
      // The indicator is the length in bytes, without the terminator.
      column.indicators[r] = static_cast<SQLLEN>(value.size() * sizeof(SQLWCHAR));
    }
    return Succeeded(SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, width - 1, 0,
                                      column.texts.data(), static_cast<SQLLEN>(width * sizeof(SQLWCHAR)),
                                      column.indicators.data()));
  }
  column.integers.assign(rows, 0);
  for (size_t r = 0; r < rows; ++r) {
    const BoundValue& v = statements[first + r].values[index];
    if (v.kind != BoundValue::Kind::Integer) continue;
    column.integers[r] = v.integer;
    column.indicators[r] = 0;
  }
  // Every row's buffer is an SQLBIGINT whatever the declared SQL type; only the declared type
  // narrows.
  return Succeeded(SQLBindParameter(stmt, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, small ? SQL_INTEGER : SQL_BIGINT, 0,
                                    0, column.integers.data(), 0, column.indicators.data()));
}

void SetSize(SQLHSTMT stmt, SQLULEN rows, SQLUSMALLINT* status) {
  SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0);
}

}  // namespace

bool RunArray(SQLHSTMT stmt, const std::vector<Statement>& statements, size_t first, size_t end) {
  const std::string& sql = statements[first].sql;
  const size_t rows = end - first;
  std::vector<SQLUSMALLINT> status(rows, SQL_PARAM_UNUSED);
  SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
  // When the driver refuses the set count, false sends the caller back to running the statements
  // one at a time. Nothing has executed yet, and Restore is not built on this path.
  if (!Succeeded(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0))) return false;
  SetSize(stmt, rows, status.data());
  // Restore's destructor runs on return and on every throw after this point. It puts the set size
  // back to one, unbinds the parameters and closes any cursor, so that the kept statement can be
  // used again.
  struct Restore {
    SQLHSTMT stmt;
    ~Restore() {
      SetSize(stmt, 1, nullptr);
      SQLFreeStmt(stmt, SQL_RESET_PARAMS);
      SQLFreeStmt(stmt, SQL_CLOSE);
    }
  } restore{stmt};
  std::vector<Column> columns(statements[first].values.size());
  for (size_t c = 0; c < columns.size(); ++c)
    if (!Bind(stmt, static_cast<SQLUSMALLINT>(c + 1), statements, first, end, columns[c]))
      throw DbError(
          Utf8ToCp1251("ODBC statement failed (" + SqlForMessage(sql) + "): " + Diagnostics(SQL_HANDLE_STMT, stmt)));
  const SQLRETURN rc = SQLExecute(stmt);
  // SQL_NO_DATA (an UPDATE that matches no row, for one) counts as success. Any set marked
  // SQL_PARAM_ERROR fails the whole run, even when SQLExecute reported success with info.
  bool failed = !Succeeded(rc) && rc != SQL_NO_DATA;
  for (SQLUSMALLINT s : status) failed = failed || s == SQL_PARAM_ERROR;
  // The diagnostics are taken before Restore resets the statement.
  if (failed)
    throw DbError(
        Utf8ToCp1251("ODBC statement failed (" + SqlForMessage(sql) + "): " + Diagnostics(SQL_HANDLE_STMT, stmt)));
  return true;
}

// Trailing blanks are dropped. The last parenthesised group must hold only markers, commas and
// blanks, and must follow VALUES, with INSERT as the first word; both words match without regard
// to case. For 3 rows, "INSERT INTO t (a, b) VALUES (?, ?)" gives "... VALUES (?, ?), (?, ?), (?,
// ?)".
std::string ManyRowsInsert(const std::string& sql, size_t rows) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t end = sql.size();
  while (end > 0 && blank(sql[end - 1])) --end;
  if (end == 0 || sql[end - 1] != ')') return {};
  const size_t open = sql.rfind('(', end - 1);
  if (open == std::string::npos) return {};
  bool marker = false;
  // The bound stops before the closing parenthesis at end - 1.
  for (size_t i = open + 1; i + 1 < end; ++i) {
    if (sql[i] == '?')
      marker = true;
    else if (sql[i] != ',' && !blank(sql[i]))
      return {};
  }
  size_t keyword = open;
  while (keyword > 0 && blank(sql[keyword - 1])) --keyword;
  auto ends_with = [&](size_t at, std::string_view word) {
    if (at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(sql[at - word.size() + i])) != word[i]) return false;
    return true;
  };
  size_t start = 0;
  while (start < sql.size() && blank(sql[start])) ++start;
  // The first word is checked by testing whether the text ends with "INSERT" six characters past
  // the leading blanks.
  if (!marker || !ends_with(keyword, "VALUES") || !ends_with(start + 6, "INSERT") ||
      sql.find('?') < open)  // markers before the tuple would repeat out of order
    return {};
  const std::string tuple = sql.substr(open, end - open);
  std::string out = sql.substr(0, end);
  out.reserve(out.size() + (rows - 1) * (tuple.size() + 2));
  for (size_t r = 1; r < rows; ++r) out += ", " + tuple;
  return out;
}

}  // namespace qvn::db::odbc
