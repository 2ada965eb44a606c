/*
 * Parses ODBC connection strings into key and value spans, and builds on these the lookup of one
 * attribute, the adding of credentials and the masking of passwords. Attributes is the only
 * parser. Its spans are views into the caller's string and hold only while that string lives.
 * Masked copies the text around each password value unchanged, so the string keeps its own layout.
 */
#include "db/odbc_connection_string.h"

#include <vector>

#include "base/text.h"
#include "db/database.h"

namespace qvn::db {
namespace odbc {
namespace {

// One attribute: where its key and its value (as written, braces included) lie in the string.
struct Span {
  std::string_view key, value;
};

// A value that begins with a brace runs to its closing brace, stepping over each doubled "}}", and
// then on to the next semicolon. So "PWD={a;b}};c};X=1" yields PWD with "{a;b}};c}" and X with
// "1". Keys are trimmed of spaces and tabs; values are kept as written.
std::vector<Span> Attributes(std::string_view s) {
  std::vector<Span> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t eq = s.find('=', i);
    const size_t semi = s.find(';', i);
    // A segment with no "=" before its semicolon is skipped. When no semicolon is left either,
    // parsing stops.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) break;
      i = semi + 1;  // an attribute without "=" (or an empty one) carries nothing
      continue;
    }
    size_t end = eq + 1;
    if (end < s.size() && s[end] == '{') {
      for (++end; end < s.size(); ++end) {
        if (s[end] != '}') continue;
        if (end + 1 < s.size() && s[end + 1] == '}') {
          ++end;
          continue;
        }
        ++end;
        break;
      }
    }
    end = std::min(s.find(';', end), s.size());
    out.push_back({TrimChars(s.substr(i, eq - i), " \t"), s.substr(eq + 1, end - eq - 1)});
    i = end + 1;
  }
  return out;
}

std::string Unbraced(std::string_view value) {
  // Unbraced values are trimmed of spaces and tabs. Braced ones keep their inside as written, with
  // "}}" read as one brace: "{a;b}};c}" becomes "a;b};c".
  if (value.size() < 2 || value.front() != '{' || value.back() != '}') return std::string(TrimChars(value, " \t"));
  std::string out;
  value = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] == '}' && i + 1 < value.size() && value[i + 1] == '}') ++i;
  }
  return out;
}

// A value as an attribute must carry it: in braces when it could be read otherwise.
std::string Braced(const std::string& value) {
  // An empty value, or one holding ';', a brace, '=' or a blank, is put in braces with each '}'
  // doubled: "p}w" becomes "{p}}w}".
  if (value.find_first_of(";{}= \t") == std::string::npos && !value.empty()) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

bool HasAny(std::string_view connection, std::initializer_list<std::string_view> keys) {
  for (const Span& a : Attributes(connection))
    for (std::string_view key : keys)
      if (SameText(a.key, key)) return true;
  return false;
}

}  // namespace

std::optional<std::string> Attribute(std::string_view connection, std::string_view key) {
  for (const Span& a : Attributes(connection))
    if (SameText(a.key, key)) return Unbraced(a.value);
  return std::nullopt;
}

std::string WithCredentials(std::string connection, const std::string& user, const std::string& password) {
  auto add = [&](const char* key, const std::string& value) {
    // A semicolon is added before the new attribute only when the string does not already end in
    // one.
    if (!connection.empty() && connection.back() != ';') connection += ';';
    connection += std::string(key) + "=" + Braced(value) + ";";
  };
  if (!user.empty() && !HasAny(connection, {"UID", "User", "Username"})) add("UID", user);
  if (!password.empty() && !HasAny(connection, {"PWD", "Password"})) add("PWD", password);
  return connection;
}

std::string Masked(std::string_view connection) {
  std::string out;
  size_t copied = 0;
  for (const Span& a : Attributes(connection)) {
    if (!SameText(a.key, "PWD") && !SameText(a.key, "Password")) continue;
    // The value's offset is found from its view's address, since Attributes returns views into
    // `connection`.
    const size_t at = static_cast<size_t>(a.value.data() - connection.data());
    out.append(connection.substr(copied, at - copied));
    out += "****";
    copied = at + a.value.size();
  }
  out.append(connection.substr(copied));
  return out;
}

}  // namespace odbc

std::string MaskOdbcPasswords(const std::string& server) {
  constexpr std::string_view kOdbc = "odbc:";
  // Only a string that starts with "odbc:", in any case, is masked. The prefix is kept as written.
  if (server.size() < kOdbc.size() || !SameText(std::string_view(server).substr(0, kOdbc.size()), kOdbc)) return server;
  return server.substr(0, kOdbc.size()) + odbc::Masked(std::string_view(server).substr(kOdbc.size()));
}

}  // namespace qvn::db
