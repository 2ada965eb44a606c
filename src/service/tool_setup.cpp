/*
 * Gives the operator's tools the daemon's settings, session pool and language texts, and turns
 * daemon texts into what the terminal may show. Connection texts lose their passwords, and
 * Windows-1251 becomes UTF-8.
 */
#include "service/tool_setup.h"

#include <algorithm>

#include "base/cp1251.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/text.h"
#include "db/database.h"
#include "db/pool.h"
#include "service/daemon.h"

namespace qvn {

std::vector<std::string> PrepareTool() {
  // Settings come first: both the pool and the language choice read gSettings.
  ReadBaseFolderSettings();
  AimPoolAtSettings(2);
  return ApplyLanguageFiles(gSettings.LangID);
}

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // Only the text's head is lowered, so the prefix must already be lower-case.
  return text.size() >= prefix.size() && LowerAscii(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string MaskedServer(const std::string& tns) {
  // ODBC texts are left entirely to db::MaskOdbcPasswords.
  if (StartsWithNoCase(tns, "odbc:")) return db::MaskOdbcPasswords(tns);  // PWD= and Password=, braces and all
  std::string out = tns;
  // user:password@ of a URI.
  if (StartsWithNoCase(out, "postgresql://") || StartsWithNoCase(out, "postgres://")) {
    const size_t start = out.find("://") + 3;
    const size_t end = std::min(out.find_first_of("/?", start), out.size());
    const size_t at = out.rfind('@', end == out.size() ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = out.find(':', start);
      if (colon < at) out.replace(colon + 1, at - colon - 1, "****");
    }
  }
  // password=... of a key=value text or a URI's parameters.
  for (size_t at = 0; (at = LowerAscii(out).find("password", at)) != std::string::npos; at += 8) {
    if (at > 0 && out[at - 1] != ' ' && out[at - 1] != '\t' && out[at - 1] != '?' && out[at - 1] != '&') continue;
    size_t i = at + 8;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    if (i == out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    size_t end = i;
    // A quoted value runs to its closing quote, and a backslash skips the next character. The
    // quotes themselves are masked too. An unquoted value ends at a blank or '&'.
    if (end < out.size() && out[end] == '\'') {
      for (++end; end < out.size() && out[end] != '\''; ++end)
        if (out[end] == '\\') ++end;
      end = std::min(end + 1, out.size());
    } else {
      while (end < out.size() && out[end] != ' ' && out[end] != '\t' && out[end] != '&') ++end;
    }
    out.replace(i, end - i, "****");
  }
  return out;
}

std::string Terminal(std::string_view text) { return Cp1251ToUtf8(text); }

}  // namespace qvn
