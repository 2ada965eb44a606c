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
  static const std::vector<Column> columns = {
      {"client_id", ColumnType::Integer, 0},
      {"emitent_number", ColumnType::Integer, 0},
      {"filial_number", ColumnType::Integer, 0},
      {"wbc_petrol_id", ColumnType::Integer, 0},
      {"wbc_petrol_type_id", ColumnType::Integer, 0},
      {"clientislnr", ColumnType::Integer, 0},
      {"clientisbonus", ColumnType::Integer, 0},
      {"email", ColumnType::Text, 256},
      {"wbl_login_md5", ColumnType::Text, 255},
      {"pass", ColumnType::Text, 255},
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
}

void PendingLogins::Append(Row row) {
  if (!created_) throw Error("The pending-login table was not created");
  const std::vector<Column>& columns = Columns();
  if (row.size() != columns.size()) throw Error("Wrong number of values for a pending-login row");
  for (size_t i = 0; i < columns.size(); ++i) {
    if (row[i].index() != static_cast<size_t>(columns[i].type)) {
      throw Error(std::string("Wrong type of value for column ") + columns[i].name);
    }
    if (std::string* text = std::get_if<std::string>(&row[i]); text && text->size() > columns[i].width) {
      text->resize(columns[i].width);
    }
  }
  rows_.push_back(std::move(row));
}

const PendingLogins::Value& PendingLogins::Field(std::string_view column) const {
  const std::vector<Column>& columns = Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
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

void CreatePendingLogins(PendingLogins& table) {
  try {
    table.Create();
  } catch (const std::exception& e) {
    WriteJournal(e.what());
  }
}

void LoadPendingLogins(PendingLogins& table) {
  table.Clear();
  db::SessionLease session;
  if (!session) throw Error("Oracle Session object not available");
  std::unique_ptr<db::Query> query = db::GetOraQuery(session.get());
  if (!query) throw Error("Oracle Query object not available");
  try {
    query->SetSQL("select * from v_qvn_logins_for_mail");
    query->Open();
    while (!query->Eof()) {
      PendingLogins::Row row;
      row.reserve(PendingLogins::Columns().size());
      for (const PendingLogins::Column& column : PendingLogins::Columns()) {
        switch (column.type) {
          case PendingLogins::ColumnType::Integer:
            row.emplace_back(query->AsInteger(column.name));
            break;
          case PendingLogins::ColumnType::Text:
            // Addresses are typed by hand: blanks and control characters around them are dropped.
            if (std::string_view(column.name) == "email") {
              row.emplace_back(std::string(Trim(query->AsString(column.name))));
            } else {
              row.emplace_back(query->AsString(column.name));
            }
            break;
          case PendingLogins::ColumnType::DateTime:
            row.emplace_back(query->AsDateTime(column.name));
            break;
        }
      }
      table.Append(std::move(row));
      query->Next();
    }
    query->Close();
  } catch (const std::exception&) {
    WriteJournal("Error. db");
  }
}

}  // namespace qvn
