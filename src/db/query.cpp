/*
 * Query runs one statement on one Session. SetSQL records the named parameters, and Bound
 * translates the text for the driver's dialect and placeholder style, binding each parameter's
 * value converted from Windows-1251 to UTF-8. Execute runs the bound statement and either keeps
 * the returned rows or, for a function block, stores the single returned value in the result
 * parameter. The field readers find a column by name and turn its UTF-8 text back into
 * Windows-1251 text, integers or date-times. ExecuteAll binds several queries and hands them to
 * the driver as one batch.
 */
#include <cctype>
#include <charconv>
#include <limits>

#include "base/cp1251.h"
#include "base/text.h"
#include "db/database.h"
#include "db/driver.h"
#include "db/sql_translate.h"

namespace qvn::db {
namespace {

// Numbers in text may carry white space around them.
std::string_view TrimSpace(std::string_view s) { return TrimChars(s, " \t\n\v\f\r"); }

// An integer, also written with a zero fraction ("7.00"), within 32 bits.
bool ParseInteger(std::string_view text, int32_t& out) {
  text = TrimSpace(text);
  // std::from_chars rejects a leading '+', so it is dropped here.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
    // For "7.00" the dot is at 1 and only zeros follow, so "7" is parsed. "7.", ".5" and "7.5" are
    // refused.
    if (dot == 0 || dot + 1 == text.size() || text.find_first_not_of('0', dot + 1) != std::string_view::npos)
      return false;
    text = text.substr(0, dot);
  }
  int64_t value = 0;
  // The text is read into 64 bits, so a value just past the 32-bit range is refused below rather
  // than wrapped. A value beyond 64 bits fails here with out_of_range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Reads exactly `digits` decimal digits starting at `at`. It is false when the text is too short
// or any of them is not a digit.
bool Number(std::string_view text, size_t at, size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD", optionally followed by " HH:MM[:SS[.fraction]]" and a zone, which is ignored.
bool ParseDateTime(std::string_view text, DateTime& out) {
  text = TrimSpace(text);
  DateTime d;
  // The fields sit at fixed places: year 0-3, month 5-6, day 8-9. Number checks the length itself,
  // so the year test is safe on short text.
  if (!Number(text, 0, 4, d.year) || text.size() < 10 || text[4] != '-' || !Number(text, 5, 2, d.month) ||
      text[7] != '-' || !Number(text, 8, 2, d.day))
    return false;
  d.hour = d.minute = d.second = 0;
  // Hour at 11-12 and minute at 14-15 are required once anything follows the date. Seconds at
  // 17-18 are optional. A fraction or zone after them is never examined.
  if (text.size() > 10) {
    if ((text[10] != ' ' && text[10] != 'T') || !Number(text, 11, 2, d.hour) || text.size() < 16 || text[13] != ':' ||
        !Number(text, 14, 2, d.minute))
      return false;
    if (text.size() > 16 && text[16] == ':' && !Number(text, 17, 2, d.second)) return false;
  }
  // The day is not checked against its month, and a second of 60 is accepted.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 60)
    return false;
  out = d;
  return true;
}

// Most database texts are plain ASCII, which needs no conversion.
std::string ToCp1251(std::string_view utf8) {
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) return Utf8ToCp1251(utf8);
  return std::string(utf8);
}

}  // namespace

class Query::Impl {
 public:
  explicit Impl(Session& session) : session_(session) {}

  void SetSQL(std::string_view sql) {
    // Close drops the rows of the previous text. Every parameter restarts as a fresh Param, and
    // the translation is redone at the next Bound.
    Close();
    sql_ = sql;
    names_ = FindParams(sql_);
    params_.assign(names_.size(), Param());
    prepared_ = false;
  }

  void Prepare() {
    Driver& driver = session_.driver();
    if (sql_.empty()) throw DbError("Query has no SQL text");
    // The text is translated while still in Windows-1251 and only then converted to UTF-8. The
    // dialect and style are kept so that Bound notices when the session's driver has changed.
    translation_ = Translate(sql_, driver.dialect(), driver.placeholders());
    translation_.sql = Cp1251ToUtf8(translation_.sql);
    dialect_ = driver.dialect();
    placeholders_ = driver.placeholders();
    prepared_ = true;
  }

  Param& ParamByName(std::string_view name) {
    if (!name.empty() && name[0] == ':') name.remove_prefix(1);
    for (size_t i = 0; i < names_.size(); ++i)
      if (SameText(names_[i], name)) return params_[i];
    throw DbError("Parameter '" + std::string(name) + "' not found in the query (" + SqlForMessage(sql_) + ")");
  }

  // The statement as the driver runs it, translated and with its values bound.
  Statement Bound() {
    Close();
    Driver& driver = session_.driver();
    // A session that reconnected to a different kind of server gets a new translation here.
    if (!prepared_ || dialect_ != driver.dialect() || placeholders_ != driver.placeholders()) Prepare();
    // translation_.params lists the parameter names in placeholder order. With positional
    // placeholders a name appears once for each occurrence, so one Param can fill several values.
    Statement statement{translation_.sql, std::vector<BoundValue>(translation_.params.size())};
    std::vector<BoundValue>& values = statement.values;
    for (size_t i = 0; i < values.size(); ++i) {
      const Param& p = ParamByName(translation_.params[i]);
      if (!translation_.result.empty() && SameText(translation_.params[i], translation_.result)) {
        values[i].kind = BoundValue::Kind::Output;  // Oracle's result placeholder
        values[i].size = p.size();
        continue;
      }
      // A NULL parameter keeps its value slot as constructed.
      if (p.IsNull()) continue;
      if (p.type() == ParamType::Integer) {
        values[i].kind = BoundValue::Kind::Integer;
        values[i].integer = p.integer();
      } else {
        values[i].kind = BoundValue::Kind::Text;
        values[i].text = Cp1251ToUtf8(p.text());
      }
    }
    return statement;
  }

  bool HasResult() const { return !translation_.result.empty(); }

  void Execute() {
    Statement statement = Bound();
    // A schema switch on SQLite, for example, translates to empty text and runs nothing.
    if (statement.sql.empty()) return;  // a statement the dialect treats as done
    std::unique_ptr<RowSet> rows = session_.driver().Run(statement.sql, statement.values);
    if (translation_.result.empty()) {
      Attach(std::move(rows));
      return;
    }
    Param& result = ParamByName(translation_.result);
    // The function's value is the first column of the first row.
    if (!rows || rows->Eof() || rows->Columns() < 1)
      throw DbError("Function block returned no value (" + SqlForMessage(sql_) + ")");
    const bool null = rows->IsNull(0);
    std::string value = null ? std::string() : Utf8ToCp1251(rows->Text(0));
    // A size of 0 means no bound. The length is compared in Windows-1251 bytes.
    if (result.size() > 0 && value.size() > static_cast<size_t>(result.size()))
      throw DbError("Value of parameter '" + translation_.result + "' is " + std::to_string(value.size()) +
                    " characters long, more than its size " + std::to_string(result.size()));
    result.SetResult(std::move(value), null);
  }

  void Open() {
    Execute();
    // The statement ran, but the driver returned no row set.
    if (!rows_) throw DbError("Query returns no rows to open (" + SqlForMessage(sql_) + ")");
  }

  RowSet& Rows() const {
    if (!rows_) throw DbError("Query is not open (" + SqlForMessage(sql_) + ")");
    return *rows_;
  }

  bool Eof() const { return !rows_ || rows_->Eof(); }

  void Close() {
    rows_.reset();
    columns_.clear();
  }

  // The column of the current row; raises for an unknown name or when there is no current row.
  // Fields are mostly read in column order, so the search starts after the last one found.
  int Column(std::string_view field) const {
    const RowSet& rows = Rows();
    // Example: with columns A, B, C, finding B sets hint_ to 2, so the next lookup of C matches at
    // once. The modulo wraps a hint of n back to 0.
    const size_t n = columns_.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (hint_ + k) % n;
      if (SameText(columns_[i], field)) {
        // The missing-row check comes only after the name is found, so an unknown name is reported
        // as such even at Eof.
        if (rows.Eof()) throw DbError("Field '" + std::string(field) + "': no current row");
        hint_ = i + 1;
        return static_cast<int>(i);
      }
    }
    throw DbError("Field '" + std::string(field) + "' not found (" + SqlForMessage(sql_) + ")");
  }

  const std::vector<std::string>& FieldNames() const { return columns_; }
  // These read rows_ without checking it. Callers pass a column from Column, which has already
  // raised when no rows are open.
  std::string_view Text(int column) const { return rows_->Text(column); }
  bool Integer(int column, int64_t& out) const { return rows_->Integer(column, out); }
  bool IsNull(int column) const { return rows_->IsNull(column); }

 private:
  void Attach(std::unique_ptr<RowSet> rows) {
    rows_ = std::move(rows);
    if (!rows_) return;
    // Column names are converted to Windows-1251 once here, so Column compares them with the
    // caller's field names.
    for (int i = 0; i < rows_->Columns(); ++i) columns_.push_back(Utf8ToCp1251(rows_->ColumnName(i)));
  }

  Session& session_;
  std::string sql_;
  std::vector<std::string> names_;
  std::vector<Param> params_;
  bool prepared_ = false;
  Dialect dialect_ = Dialect::SQLite;
  Placeholders placeholders_ = Placeholders::Numbered;
  Translation translation_;
  std::unique_ptr<RowSet> rows_;
  std::vector<std::string> columns_;
  mutable size_t hint_ = 0;
};

Query::Query(Session& session) : impl_(std::make_unique<Impl>(session)) {}
Query::~Query() = default;

void Query::SetSQL(std::string_view sql) { impl_->SetSQL(sql); }
void Query::Prepare() { impl_->Prepare(); }
Param& Query::ParamByName(std::string_view name) { return impl_->ParamByName(name); }
void Query::Execute() { impl_->Execute(); }
void Query::Open() { impl_->Open(); }
void Query::First() { impl_->Rows().Rewind(); }
void Query::Next() { impl_->Rows().Next(); }
bool Query::Eof() const { return impl_->Eof(); }
void Query::Close() { impl_->Close(); }

void ExecuteAll(Session& session, const std::vector<Query*>& queries) {
  std::vector<Statement> statements;
  statements.reserve(queries.size());
  for (Query* query : queries) {
    // Bound also closes each query's open rows.
    Statement statement = query->impl_->Bound();
    // The check runs before RunAll, so a function block anywhere in the list stops the whole batch
    // before anything is run.
    if (query->impl_->HasResult())
      throw DbError("A function block cannot run in a batch (" + SqlForMessage(statement.sql) + ")");
    if (!statement.sql.empty()) statements.push_back(std::move(statement));
  }
  session.driver().RunAll(statements);
}

std::vector<std::string> Query::FieldNames() const { return impl_->FieldNames(); }

bool Query::IsNull(std::string_view field) const { return impl_->IsNull(impl_->Column(field)); }

int32_t Query::AsInteger(std::string_view field) const {
  const int column = impl_->Column(field);
  // NULL reads as 0. Use IsNull to tell it from a stored zero.
  if (impl_->IsNull(column)) return 0;
  if (int64_t native = 0; impl_->Integer(column, native)) {
    if (native < std::numeric_limits<int32_t>::min() || native > std::numeric_limits<int32_t>::max())
      throw DbError("Field '" + std::string(field) + "' value " + std::to_string(native) + " is out of integer range");
    return static_cast<int32_t>(native);
  }
  int32_t value = 0;
  // Driver text is the fallback: "7.00" gives 7, while "7.5" raises.
  if (!ParseInteger(impl_->Text(column), value))
    throw DbError("Field '" + std::string(field) + "' value '" + Utf8ToCp1251(impl_->Text(column)) +
                  "' is not an integer");
  return value;
}

std::string Query::AsString(std::string_view field) const {
  const int column = impl_->Column(field);
  // NULL reads as an empty string, the same as stored empty text.
  if (impl_->IsNull(column)) return {};
  return ToCp1251(impl_->Text(column));
}

DateTime Query::AsDateTime(std::string_view field) const {
  const int column = impl_->Column(field);
  DateTime value;
  // NULL yields a default-constructed DateTime.
  if (impl_->IsNull(column)) return value;
  if (!ParseDateTime(impl_->Text(column), value))
    throw DbError("Field '" + std::string(field) + "' value '" + Utf8ToCp1251(impl_->Text(column)) +
                  "' is not a date-time");
  return value;
}

}  // namespace qvn::db
