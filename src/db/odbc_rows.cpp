/*
 * Reads the whole result of an executed ODBC statement into memory. ReadRows describes each column
 * once and uses ReadAs to choose how its values are requested. It then fetches every row and fills
 * one Cell per column through ReadCell and ReadText, and the Rows it returns serves those cells
 * afterwards. On any driver failure, Fail collects the diagnostics, closes the cursor and throws
 * DbError. On success the cursor is closed as well, so the statement handle can run again.
 */
#include "db/odbc_rows.h"

#include <sqlext.h>

#include <cstdio>

#include "base/cp1251.h"
#include "db/database.h"
#include "db/odbc_api.h"

namespace qvn::db::odbc {
namespace {

enum class Read { Integer, Stamp, Text };

// Any type not listed, decimal and numeric included, falls to Text, so such values keep the form
// the driver writes.
Read ReadAs(SQLSMALLINT type) {
  switch (type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
    case SQL_BIT:
      return Read::Integer;
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATE:
    case SQL_TIMESTAMP:
      return Read::Stamp;
    default:
      return Read::Text;
  }
}

[[noreturn]] void Fail(SQLHSTMT stmt, const std::string& sql) {
  // The diagnostics are read before SQLFreeStmt, because any later call on the handle replaces its
  // diagnostic records.
  const std::string why = Diagnostics(SQL_HANDLE_STMT, stmt);
  SQLFreeStmt(stmt, SQL_CLOSE);
  throw DbError(Utf8ToCp1251("ODBC statement failed (" + SqlForMessage(sql) + "): " + why));
}

// A text column in parts: SQLGetData hands out what fits and says how much is left. The cell stays
// null for a null value.
bool ReadText(SQLHSTMT stmt, SQLUSMALLINT column, Cell& cell) {
  std::u16string text;
  SQLWCHAR buffer[512];
  for (;;) {
    SQLLEN length = 0;
    const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_WCHAR, buffer, sizeof buffer, &length);
    // SQL_NO_DATA means the previous part was the last one; what has been gathered is kept.
    if (rc == SQL_NO_DATA) break;
    if (!Succeeded(rc)) return false;
    if (length == SQL_NULL_DATA) return true;
    // One SQLWCHAR is left for the terminator the driver writes, so each call yields at most 511
    // characters.
    const size_t room = std::size(buffer) - 1;
    // length is the number of bytes still left before this call, not the number returned. For 750
    // characters (1500 bytes), the first call reports 1500 and keeps 511; the next reports 478
    // bytes, keeps 239 and returns SQL_SUCCESS, which makes 750 in all.
    const size_t got = length == SQL_NO_TOTAL || static_cast<size_t>(length) / sizeof(SQLWCHAR) > room
                           ? room
                           : static_cast<size_t>(length) / sizeof(SQLWCHAR);
    text.append(reinterpret_cast<const char16_t*>(buffer), got);
    if (rc == SQL_SUCCESS) break;  // SUCCESS_WITH_INFO: truncated, more follows
  }
  cell = {false, false, 0, Narrow(text)};
  return true;
}

bool ReadCell(SQLHSTMT stmt, SQLUSMALLINT column, Read how, Cell& cell) {
  SQLLEN indicator = 0;
  if (how == Read::Integer) {
    SQLBIGINT value = 0;
    if (!Succeeded(SQLGetData(stmt, column, SQL_C_SBIGINT, &value, sizeof value, &indicator))) return false;
    // For NULL the Cell is left as it was built, and a default Cell has null set to true.
    if (indicator == SQL_NULL_DATA) return true;
    // The decimal text is stored too, so Text also answers for integer columns.
    cell = {false, true, value, std::to_string(value)};
    return true;
  }
  if (how == Read::Stamp) {
    SQL_TIMESTAMP_STRUCT t{};
    if (!Succeeded(SQLGetData(stmt, column, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &indicator))) return false;
    if (indicator == SQL_NULL_DATA) return true;
    char text[64];
    // The driver turns a DATE into a timestamp at midnight, so dates read as "... 00:00:00".
    // Fractions of a second are not written.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    cell = {false, false, 0, text};
    return true;
  }
  return ReadText(stmt, column, cell);
}

}  // namespace

std::unique_ptr<RowSet> ReadRows(SQLHSTMT stmt, SQLSMALLINT columns, const std::string& sql) {
  std::vector<std::string> names;
  std::vector<Read> how;
  // ODBC numbers columns from 1, so column c is stored at index c - 1.
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
    SQLWCHAR name[256] = {};
    SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!Succeeded(SQLDescribeColW(stmt, c, name, static_cast<SQLSMALLINT>(std::size(name)), &length, &type, &size,
                                   &digits, &nullable)))
      Fail(stmt, sql);
    // length is the name's full length and can exceed the buffer, so it is clamped to 255
    // characters; a negative length counts as 0.
    names.push_back(Narrow(name, std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), 255)));
    how.push_back(ReadAs(type));
  }
  std::vector<std::vector<Cell>> rows;
  for (;;) {
    const SQLRETURN rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) break;
    if (!Succeeded(rc)) Fail(stmt, sql);
    // Each new row starts with one default, null Cell per column.
    std::vector<Cell>& row = rows.emplace_back(names.size());
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c)
      if (!ReadCell(stmt, c, how[c - 1], row[c - 1])) Fail(stmt, sql);
  }
  SQLFreeStmt(stmt, SQL_CLOSE);
  return std::make_unique<Rows>(std::move(names), std::move(rows));
}

}  // namespace qvn::db::odbc
