#include "db/sql_translate.h"

#include <cctype>

#include "base/text.h"
#include "db/database.h"

namespace qvn::db {
namespace {

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#'; }

// The index of a name in the list, appending it when new.
size_t IndexOf(std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (SameText(names[i], name)) return i;
  names.emplace_back(name);
  return names.size() - 1;
}

// Walks the text once; for every named parameter calls on_param(start, length of ":name").
template <typename F>
void ScanParams(std::string_view sql, F on_param) {
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {  // quoted text or identifier; a doubled quote stays inside
      for (++i; i < n; ++i) {
        if (sql[i] != c) continue;
        if (i + 1 < n && sql[i + 1] == c) {
          ++i;
          continue;
        }
        break;
      }
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      i += 2;  // a cast
    } else if (c == ':' && i + 1 < n && IsNameChar(sql[i + 1]) && sql[i + 1] != '$' && sql[i + 1] != '#') {
      size_t j = i + 1;
      while (j < n && IsNameChar(sql[j])) ++j;
      on_param(i, j - i);
      i = j;
    } else {
      ++i;
    }
  }
}

// Replaces the named parameters of a fragment by the dialect's placeholders.
std::string Substitute(std::string_view text, Dialect dialect, Placeholders style, std::vector<std::string>& names) {
  std::string out;
  size_t copied = 0;
  ScanParams(text, [&](size_t at, size_t len) {
    out.append(text.substr(copied, at - copied));
    const std::string_view name = text.substr(at + 1, len - 1);
    if (style == Placeholders::Positional) {
      names.emplace_back(name);
      out += "?";
    } else {
      out += (dialect == Dialect::PostgreSQL ? "$" : "?") + std::to_string(IndexOf(names, name) + 1);
    }
    copied = at + len;
  });
  out.append(text.substr(copied));
  return out;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A small reader for the block forms: keywords without regard to case, names, blanks.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  void Blanks() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  // The keyword, not followed by a name character; blanks before it are skipped.
  bool Keyword(std::string_view word) {
    Blanks();
    if (s_.size() - i_ < word.size() || !SameText(s_.substr(i_, word.size()), word)) return false;
    if (i_ + word.size() < s_.size() && IsNameChar(s_[i_ + word.size()])) return false;
    i_ += word.size();
    return true;
  }
  bool Symbol(std::string_view symbol) {
    Blanks();
    if (!s_.substr(i_).starts_with(symbol)) return false;
    i_ += symbol.size();
    return true;
  }
  // A name, or dotted names when qualified; empty when there is none. A parameter's name must follow
  // its ":" at once, as FindParams reads it: no blanks are skipped for it.
  std::string_view Name(bool qualified, bool afterBlanks = true) {
    if (afterBlanks) Blanks();
    const size_t start = i_;
    do {
      if (i_ >= s_.size() || !(std::isalpha(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' ||
                               (!qualified && std::isdigit(static_cast<unsigned char>(s_[i_])))))
        return {};
      while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    } while (qualified && i_ + 1 < s_.size() && s_[i_] == '.' && ++i_);
    return s_.substr(start, i_ - start);
  }
  std::string_view Rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::string_view TrimBlanks(std::string_view s) { return TrimChars(s, " \t\n\v\f\r"); }

// The end of a block after its procedure name: "[(args)] ; end [;]". False when it is not that.
bool BlockTail(std::string_view rest, std::string_view& args) {
  rest = TrimBlanks(rest);
  if (rest.ends_with(';')) rest = TrimBlanks(rest.substr(0, rest.size() - 1));
  if (rest.size() < 3 || !SameText(rest.substr(rest.size() - 3), "end")) return false;
  rest = TrimBlanks(rest.substr(0, rest.size() - 3));
  if (!rest.ends_with(';')) return false;
  rest = TrimBlanks(rest.substr(0, rest.size() - 1));
  if (rest.empty()) {
    args = {};
    return true;
  }
  if (rest.front() != '(' || rest.back() != ')') return false;
  args = rest.substr(1, rest.size() - 2);
  // The outer parentheses must be one pair: "(1); p(2)" is two calls, not one argument list.
  int depth = 0;
  char quote = 0;
  for (char c : args) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth < 0) {
      return false;
    }
  }
  return true;
}

bool Blank(std::string_view text) {
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// The first parameter a PL/SQL block assigns to (":R := ..."): Oracle binds it as an output.
std::string AssignedParam(std::string_view sql) {
  std::string found;
  ScanParams(sql, [&](size_t at, size_t len) {
    if (!found.empty()) return;
    Reader after(sql.substr(at + len));
    if (after.Symbol(":=")) found = sql.substr(at + 1, len - 1);
  });
  return found;
}

}  // namespace

std::vector<std::string> FindParams(std::string_view sql) {
  std::vector<std::string> names;
  ScanParams(sql, [&](size_t at, size_t len) { IndexOf(names, sql.substr(at + 1, len - 1)); });
  return names;
}

bool IsPlainIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  const auto first = static_cast<unsigned char>(text[0]);
  if (!(std::isalpha(first) || first == '_') || first >= 0x80) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || !(std::isalnum(c) || c == '_' || c == '$')) return false;
  }
  return true;
}

Translation Translate(std::string_view sql, Dialect dialect, Placeholders style) {
  if (dialect == Dialect::Oracle) style = Placeholders::Positional;
  Translation t;
  Reader schema_switch(sql);
  if (schema_switch.Keyword("alter") && schema_switch.Keyword("session") && schema_switch.Keyword("set") &&
      schema_switch.Keyword("current_schema") && schema_switch.Symbol("=")) {
    std::string_view value = TrimBlanks(schema_switch.Rest());
    if (value.ends_with(';')) value = TrimBlanks(value.substr(0, value.size() - 1));
    const std::string schema(value);
    if (!IsPlainIdentifier(schema))
      throw DbError("Current schema \"" + schema + "\" refused: not a plain identifier (letters, digits, _ and $)");
    if (dialect == Dialect::Oracle) {
      t.sql = sql;
    } else if (dialect == Dialect::PostgreSQL) {
      // Folded to lower case as the server folds an unquoted name; a schema that does not exist
      // is an error, as it is for the original statement.
      const std::string name = LowerAscii(schema);
      t.sql = "DO 'BEGIN IF NOT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = ''" + name +
              "'') THEN RAISE EXCEPTION ''schema \"" + name + "\" does not exist''; END IF; " +
              "PERFORM set_config(''search_path'', ''\"" + name + "\"'', false); END'";
    }
    return t;
  }

  std::string_view args;
  Reader function(sql);
  std::string_view result, name;
  if (function.Keyword("begin") && function.Symbol(":") && !(result = function.Name(false, false)).empty() &&
      function.Symbol(":=") && !(name = function.Name(true)).empty() && BlockTail(function.Rest(), args)) {
    t.result = result;
    if (dialect == Dialect::Oracle) {
      t.sql = Substitute(sql, dialect, style, t.params);
    } else if (dialect == Dialect::PostgreSQL) {
      t.sql = "SELECT " + std::string(name) + "(" + Substitute(args, dialect, style, t.params) + ")";
    } else {
      if (!Blank(args)) throw DbError("Function \"" + std::string(name) + "\" with arguments cannot run on SQLite");
      t.sql = "SELECT * FROM \"" + std::string(name) + "\"";
    }
    return t;
  }

  Reader call(sql);
  if (call.Keyword("begin") && !(name = call.Name(true)).empty() && BlockTail(call.Rest(), args)) {
    if (dialect == Dialect::Oracle) {
      t.sql = Substitute(sql, dialect, style, t.params);
      return t;
    }
    const std::string bound = Substitute(args, dialect, style, t.params);
    if (dialect == Dialect::PostgreSQL)
      t.sql = "CALL " + std::string(name) + "(" + bound + ")";
    else
      t.sql = "INSERT INTO \"" + std::string(name) + "\" " +
              (Blank(bound) ? std::string("DEFAULT VALUES") : "VALUES (" + bound + ")");
    return t;
  }
  t.sql = Substitute(sql, dialect, style, t.params);
  if (dialect == Dialect::Oracle) t.result = AssignedParam(sql);
  return t;
}

}  // namespace qvn::db
