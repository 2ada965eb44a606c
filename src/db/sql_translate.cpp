#include "db/sql_translate.h"

#include <cctype>
#include <regex>

#include "db/database.h"

namespace qvn::db {
namespace {

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#'; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

size_t IndexOf(std::vector<std::string>& names, std::string_view name, bool add) {
  for (size_t i = 0; i < names.size(); ++i)
    if (SameName(names[i], name)) return i;
  if (!add) return names.size();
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
        if (i + 1 < n && sql[i + 1] == c) { ++i; continue; }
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

// Replaces the named parameters of a fragment by the dialect's numbered placeholders.
std::string Substitute(std::string_view text, Dialect dialect, std::vector<std::string>& names) {
  std::string out;
  size_t copied = 0;
  ScanParams(text, [&](size_t at, size_t len) {
    out.append(text.substr(copied, at - copied));
    const size_t index = IndexOf(names, text.substr(at + 1, len - 1), true) + 1;
    out += (dialect == Dialect::PostgreSQL ? "$" : "?") + std::to_string(index);
    copied = at + len;
  });
  out.append(text.substr(copied));
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const std::regex& SchemaRe() {
  static const std::regex re(R"(^\s*alter\s+session\s+set\s+current_schema\s*=\s*([\s\S]*?)\s*;?\s*$)",
                             std::regex::icase);
  return re;
}
#define QVN_NAME R"([A-Za-z_][\w$#]*(?:\.[A-Za-z_][\w$#]*)*)"
const std::regex& FunctionRe() {
  static const std::regex re(
      R"(^\s*begin\s+:([A-Za-z0-9_]\w*)\s*:=\s*()" QVN_NAME R"()\s*(?:\(([\s\S]*)\))?\s*;\s*end\s*;?\s*$)",
      std::regex::icase);
  return re;
}
const std::regex& CallRe() {
  static const std::regex re(R"(^\s*begin\s+()" QVN_NAME R"()\s*(?:\(([\s\S]*)\))?\s*;\s*end\s*;?\s*$)",
                             std::regex::icase);
  return re;
}
#undef QVN_NAME

bool Blank(std::string_view text) {
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::vector<std::string> FindParams(std::string_view sql) {
  std::vector<std::string> names;
  ScanParams(sql, [&](size_t at, size_t len) { IndexOf(names, sql.substr(at + 1, len - 1), true); });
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

Translation Translate(std::string_view sql, Dialect dialect) {
  Translation t;
  const std::string text(sql);
  std::smatch m;
  if (std::regex_match(text, m, SchemaRe())) {
    const std::string schema = m[1].str();
    if (!IsPlainIdentifier(schema))
      throw DbError("Current schema \"" + schema + "\" refused: not a plain identifier (letters, digits, _ and $)");
    if (dialect == Dialect::PostgreSQL) {
      // Folded to lower case as the server folds an unquoted name; a schema that does not exist
      // is an error, as it is for the original statement.
      const std::string name = Lower(schema);
      t.sql = "DO 'BEGIN IF NOT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = ''" + name +
              "'') THEN RAISE EXCEPTION ''schema \"" + name + "\" does not exist''; END IF; " +
              "PERFORM set_config(''search_path'', ''\"" + name + "\"'', false); END'";
    }
    return t;
  }
  if (std::regex_match(text, m, FunctionRe())) {
    t.result = m[1].str();
    const std::string name = m[2].str();
    if (dialect == Dialect::PostgreSQL) {
      t.sql = "SELECT " + name + "(" + Substitute(m[3].str(), dialect, t.params) + ")";
    } else {
      if (m[3].matched && !Blank(m[3].str()))
        throw DbError("Function \"" + name + "\" with arguments cannot run on SQLite");
      t.sql = "SELECT * FROM \"" + name + "\"";
    }
    return t;
  }
  if (std::regex_match(text, m, CallRe())) {
    const std::string name = m[1].str();
    const std::string args = Substitute(m[2].str(), dialect, t.params);
    if (dialect == Dialect::PostgreSQL)
      t.sql = "CALL " + name + "(" + args + ")";
    else
      t.sql = "INSERT INTO \"" + name + "\" " + (Blank(args) ? std::string("DEFAULT VALUES") : "VALUES (" + args + ")");
    return t;
  }
  t.sql = Substitute(sql, dialect, t.params);
  return t;
}

}  // namespace qvn::db
