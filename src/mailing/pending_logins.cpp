/*
 * Holds the rows of the pending-login view in memory as typed values and lets callers walk them
 * with a cursor. LoadPendingLogins empties the table, reads each view row through ReadRow and
 * appends it. A row that fails is fingerprinted, and it is journaled only if the previous load did
 * not skip the same fingerprint. Create must run before Clear or Append, which otherwise throw.
 * The static column list fixes the order and type of the values in every row.
 */
#include "mailing/pending_logins.h"

#include <strings.h>

#include <memory>

#include "base/error.h"
#include "base/journal.h"
#include "base/text.h"
#include "db/pool.h"
#include "mailing/date_text.h"

namespace qvn {

const std::vector<PendingLogins::Column>& PendingLogins::Columns() {
  // Built once, on first use. Each entry's position is the index of its value in every Row, so
  // ReadRow's check of row[0] depends on client_id staying first. Only wbc_name has a width, so a
  // 300-byte name keeps its first 255 bytes.
  static const std::vector<Column> columns = {
      {"client_id", ColumnType::Integer, 0},
      {"emitent_number", ColumnType::Integer, 0},
      {"filial_number", ColumnType::Integer, 0},
      {"wbc_petrol_id", ColumnType::Integer, 0},
      {"wbc_petrol_type_id", ColumnType::Integer, 0},
      {"clientislnr", ColumnType::Integer, 0},
      {"clientisbonus", ColumnType::Integer, 0},
      {"email", ColumnType::Text, 0},  // addresses, login and password are never cut
      {"wbl_login_md5", ColumnType::Text, 0},
      {"pass", ColumnType::Text, 0},
      {"wbc_name", ColumnType::Text, 255},
      {"pass_unknown", ColumnType::Integer, 0},
      {"describe_date_end", ColumnType::DateTime, 0},
      {"login_id", ColumnType::Integer, 0},
  };
  return columns;
}

void PendingLogins::Create() {
  rows_.clear();
  cursor_ = 0;
  created_ = true;
}

void PendingLogins::Clear() {
  if (!created_) throw Error("The pending-login table was not created");
  rows_.clear();
  cursor_ = 0;
  // Rotates the skip memory, so that what this poll skipped becomes the reference for the next
  // poll. A row skipped at polls 1 and 2 is journaled once. One skipped at polls 1 and 3, with a
  // good poll between, is journaled twice.
  skippedBefore_ = std::move(skippedNow_);
  skippedNow_.clear();
}

bool PendingLogins::FirstSkip(std::string fingerprint) {
  // Only the previous poll is checked, so two identical bad rows in the same load are both
  // reported.
  const bool first = skippedBefore_.count(fingerprint) == 0;
  skippedNow_.insert(std::move(fingerprint));
  return first;
}

void PendingLogins::Append(Row row) {
  if (!created_) throw Error("The pending-login table was not created");
  const std::vector<Column>& columns = Columns();
  if (row.size() != columns.size()) throw Error("Wrong number of values for a pending-login row");
  for (size_t i = 0; i < columns.size(); ++i) {
    // Relies on the variant alternatives being declared in ColumnType order: Integer is index 0,
    // Text is 1 and DateTime is 2.
    if (row[i].index() != static_cast<size_t>(columns[i].type)) {
      throw Error(std::string("Wrong type of value for column ") + columns[i].name);
    }
    std::string* text = std::get_if<std::string>(&row[i]);
    if (text && columns[i].width > 0 && text->size() > columns[i].width) {
      text->resize(columns[i].width);
    }
  }
  rows_.push_back(std::move(row));
}

const PendingLogins::Value& PendingLogins::Field(std::string_view column) const {
  const std::vector<Column>& columns = Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    // The name is matched before the cursor is checked, so an unknown column is reported as not
    // found even when there is no current row.
    if (SameText(columns[i].name, column)) {
      if (Eof()) throw Error("No current row in the pending-login table");
      return rows_[cursor_][i];
    }
  }
  throw Error("Field '" + std::string(column) + "' not found");
}

int32_t PendingLogins::AsInteger(std::string_view column) const {
  const int32_t* value = std::get_if<int32_t>(&Field(column));
  if (!value) throw Error("Field '" + std::string(column) + "' is not an integer");
  return *value;
}

db::DateTime PendingLogins::AsDateTime(std::string_view column) const {
  const db::DateTime* value = std::get_if<db::DateTime>(&Field(column));
  if (!value) throw Error("Field '" + std::string(column) + "' is not a date");
  return *value;
}

std::string PendingLogins::AsString(std::string_view column) const {
  const Value& value = Field(column);
  if (const int32_t* number = std::get_if<int32_t>(&value)) return std::to_string(*number);
  if (const db::DateTime* date = std::get_if<db::DateTime>(&value)) return DateText(*date);
  return std::get<std::string>(value);
}

namespace {

// The current row of the view, or an error naming the column that cannot be read.
PendingLogins::Row ReadRow(const db::Query& query) {
  PendingLogins::Row row;
  row.reserve(PendingLogins::Columns().size());
  for (const PendingLogins::Column& column : PendingLogins::Columns()) {
    try {
      switch (column.type) {
        case PendingLogins::ColumnType::Integer:
          row.emplace_back(query.AsInteger(column.name));
          break;
        case PendingLogins::ColumnType::Text: {
          std::string text = query.AsString(column.name);
          if (text.find('\0') != std::string::npos) throw Error("a NUL byte in the text");
          // Addresses are typed by hand: blanks and control characters around them are dropped.
          if (std::string_view(column.name) == "email") text = std::string(Trim(text));
          row.emplace_back(std::move(text));
          break;
        }
        case PendingLogins::ColumnType::DateTime:
          row.emplace_back(query.AsDateTime(column.name));
          break;
      }
    } catch (const std::exception& e) {
      // Prefixes the column name, so a failed date reads as "describe_date_end: " followed by the
      // driver's message.
      throw Error(std::string(column.name) + ": " + e.what());
    }
  }
  // The status calls need the client id: a letter without one could never be recorded.
  if (std::get<int32_t>(row[0]) == 0) throw Error("client_id: no client id");
  return row;
}

// The client id as the view holds it, for the journal line of a skipped row.
std::string RawClientId(const db::Query& query) {
  try {
    // Never throws: a client id that cannot be read becomes "?" so that the journal line can still
    // be written.
    return query.IsNull("client_id") ? "null" : query.AsString("client_id");
  } catch (const std::exception&) {
    return "?";
  }
}

// What tells a skipped row apart: every column's raw text (a null apart from an empty text) and the
// reason it was left out.
std::string Fingerprint(const db::Query& query, const std::string& reason) {
  std::string print;
  for (const PendingLogins::Column& column : PendingLogins::Columns()) {
    try {
      print += query.IsNull(column.name) ? std::string("\x01null") : query.AsString(column.name);
    } catch (const std::exception& e) {
      print += std::string("\x01") + e.what();
    }
    // The NUL separator keeps column boundaries apart, so the texts "ab","c" and "a","bc" give
    // different fingerprints.
    print += '\0';
  }
  return print + reason;
}

}  // namespace

void CreatePendingLogins(PendingLogins& table) {
  try {
    table.Create();
  } catch (const std::exception& e) {
    WriteJournal(e.what());
  }
}

void LoadPendingLogins(PendingLogins& table) {
  // Throws before any database work if Create never succeeded; this error is not journaled here.
  table.Clear();
  db::SessionLease session;
  if (!session) throw Error("Oracle Session object not available");
  std::unique_ptr<db::Query> query = db::GetOraQuery(session.get());
  if (!query) throw Error("Oracle Query object not available");
  try {
    query->SetSQL("select * from v_qvn_logins_for_mail");
    query->Open();
    // Position counts every row read from 1, skipped rows included, so it matches the row's place
    // in this read.
    for (size_t position = 1; !query->Eof(); ++position) {
      // A row that cannot be read is left out; the rows after it are still mailed.
      try {
        table.Append(ReadRow(*query));
      } catch (const std::exception& e) {
        if (table.FirstSkip(Fingerprint(*query, e.what()))) {
          WriteJournal("Pending login skipped at row " + std::to_string(position) + ", client_id " +
                       RawClientId(*query) + ": " + e.what());
        }
      }
      // Advances even after a skip, so one bad row never stops the loop.
      query->Next();
    }
    // Close is skipped when an error is caught; the query object is destroyed at return either
    // way.
    query->Close();
  } catch (const std::exception& e) {
    WriteJournal(std::string("Error. db: ") + e.what());
  }
}

}  // namespace qvn
