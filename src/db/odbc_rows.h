// The rows of an ODBC statement, read whole when the statement has run (the cursor is then closed,
// so the statement can run again at once). Each column is read by the type the driver describes:
// integers as integers, dates and time stamps as "YYYY-MM-DD HH:MM:SS", everything else (texts,
// and the NUMBER columns Oracle describes as decimals) as UTF-16 text turned into UTF-8.
#pragma once

#include <sql.h>

#include <memory>
#include <string>
#include <vector>

#include "db/driver.h"

namespace qvn::db::odbc {

struct Cell {
  bool null = true;
  bool integer = false;
  int64_t value = 0;
  std::string text;  // UTF-8; an integer's decimal text too
};

class Rows : public RowSet {
 public:
  Rows(std::vector<std::string> names, std::vector<std::vector<Cell>> rows)
      : names_(std::move(names)), rows_(std::move(rows)) {}

  int Columns() const override { return static_cast<int>(names_.size()); }
  std::string_view ColumnName(int column) const override { return names_[column]; }
  bool Eof() const override { return row_ >= rows_.size(); }
  void Next() override {
    if (row_ < rows_.size()) ++row_;
  }
  void Rewind() override { row_ = 0; }
  bool IsNull(int column) const override { return rows_[row_][column].null; }
  std::string_view Text(int column) const override { return rows_[row_][column].text; }
  bool Integer(int column, int64_t& out) const override {
    const Cell& cell = rows_[row_][column];
    if (!cell.integer) return false;
    out = cell.value;
    return true;
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<Cell>> rows_;
  size_t row_ = 0;
};

// Reads every row of the executed statement, which has `columns` result columns, and closes its
// cursor. Raises DbError, naming `sql`, when the driver fails.
std::unique_ptr<RowSet> ReadRows(SQLHSTMT stmt, SQLSMALLINT columns, const std::string& sql);

}  // namespace qvn::db::odbc
