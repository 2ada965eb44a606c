// PendingLogins: the mailing worker's snapshot of v_qvn_logins_for_mail, refilled at every poll and
// walked row by row with a cursor, so that no session or query is held while letters are paced.
// Owned and touched by the worker thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/database.h"

namespace qvn {

class PendingLogins {
 public:
  enum class ColumnType { Integer, Text, DateTime };
  struct Column {
    const char* name;
    ColumnType type;
    size_t width;  // text columns: the longest text kept (0: kept whole); 0 otherwise
  };
  // One alternative per column type, in the order of ColumnType.
  using Value = std::variant<int32_t, std::string, db::DateTime>;
  using Row = std::vector<Value>;

  // The columns of the view, in table order.
  static const std::vector<Column>& Columns();

  // Defines the columns and makes the table, empty. Until then the table refuses every change.
  void Create();
  bool Created() const { return created_; }

  // Empties the table for the next poll.
  void Clear();
  // Appends a row of values in column order: a text longer than its column's width is cut to it.
  void Append(Row row);

  size_t RecordCount() const { return rows_.size(); }
  void First() { cursor_ = 0; }
  void Next() {
    if (cursor_ < rows_.size()) ++cursor_;
  }
  bool Eof() const { return cursor_ >= rows_.size(); }

  // Values of the current row; the column is found by name without regard to letter case.
  // Raise qvn::Error for an unknown column, a column of another type, or no current row.
  int32_t AsInteger(std::string_view column) const;
  db::DateTime AsDateTime(std::string_view column) const;
  // Any column as text: integers in decimal, the date as its date text.
  std::string AsString(std::string_view column) const;

  // Notes a row left out at this poll, by its content and the reason; false when the last poll
  // left out the same, so that a row that stays bad is journaled once rather than at every poll.
  bool FirstSkip(std::string fingerprint);

 private:
  const Value& Field(std::string_view column) const;

  bool created_ = false;
  std::vector<Row> rows_;
  size_t cursor_ = 0;
  std::set<std::string> skippedBefore_, skippedNow_;  // rows left out at the last poll and at this one
};

// Makes the table; a failure is journaled with its own message, and the later polls fail.
void CreatePendingLogins(PendingLogins& table);

// Empties the table and refills it from the view through a pooled session. Raises "Oracle Session
// object not available" or "Oracle Query object not available". A row that cannot be read (a value
// that does not convert, a NUL byte in a text, no client id) is left out, and journaled with its
// position unless the last poll left out the same row for the same reason; a failure of the view itself is journaled as
// "Error. db: " with the reason, and the rows read before it stay.
void LoadPendingLogins(PendingLogins& table);

}  // namespace qvn
