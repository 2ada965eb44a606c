/*
 * Holds what the ODBC code shares: an environment handle made lazily and kept for the process, a
 * hand-written conversion between UTF-8 and 16-bit SQLWCHAR text, and readers of a handle's
 * diagnostic records and of SQLGetInfo strings. Diagnostics and Info both go through Narrow, so
 * every text they return is UTF-8 built from the wide API's answers.
 */
#include "db/odbc_api.h"

#include <cctype>

#include "db/database.h"

namespace qvn::db::odbc {

SQLHENV Environment() {
  // A function-local static is initialised once, even when threads call this together for the
  // first time; if the lambda throws, the next call tries again.
  static SQLHENV env = [] {
    SQLHENV made = SQL_NULL_HENV;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &made)))
      throw DbError("Cannot use ODBC: the driver manager gave no environment");
    SQLSetEnvAttr(made, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return made;
  }();
  return env;
}

std::u16string Wide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c < 0xF5) {
      len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
      // four. For example, 0xC3 0xA9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9.
      char32_t v = c & (0x3F >> (len - 1));
      bool ok = i + len <= utf8.size();
      for (size_t k = 1; ok && k < len; ++k) {
        const auto cc = static_cast<unsigned char>(utf8[i + k]);
        ok = (cc & 0xC0) == 0x80;
        v = (v << 6) | (cc & 0x3F);
      }
      // Three-byte overlongs and surrogates, and four-byte overlongs or values past U+10FFFF, are
      // refused. The sequence then yields one U+FFFD and resumes at the next byte, so each of its
      // continuation bytes becomes its own U+FFFD.
      if (ok && !(len == 3 && (v < 0x800 || (v >= 0xD800 && v < 0xE000))) &&
          !(len == 4 && (v < 0x10000 || v > 0x10FFFF)))
        cp = v;
      else
        len = 1;
    }
    // Code points above the BMP become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // 0xD83D then 0xDE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string Narrow(const SQLWCHAR* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t cp = text[i];
    // A high surrogate followed by a low one joins into one code point. A surrogate without its
    // partner becomes U+FFFD.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a lone surrogate
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* state) {
  std::string out;
  // At most eight records are read. The loop stops at the first record the driver does not return,
  // including SQL_NO_DATA after the last one.
  for (SQLSMALLINT record = 1; record <= 8; ++record) {
    SQLWCHAR sqlstate[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRecW(type, handle, record, sqlstate, &native, message,
                                        static_cast<SQLSMALLINT>(std::size(message)), &length);
    if (!Succeeded(rc)) break;
    // An SQLSTATE is always five characters; the sixth slot of the buffer holds the terminator.
    const std::string code = Narrow(sqlstate, 5);
    if (state && state->empty()) *state = code;
    // The reported length is the whole message and can exceed the buffer when the message was cut,
    // so it is clamped to the 1023 characters before the terminator.
    std::string text = Narrow(
        message, std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), std::size(message) - 1));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    if (!out.empty()) out += ' ';
    out += "[" + code + "] " + text;
  }
  return out.empty() ? "no diagnostics" : out;
}

std::string Info(SQLHDBC dbc, SQLUSMALLINT what) {
  SQLWCHAR buffer[256] = {};
  SQLSMALLINT bytes = 0;
  if (!Succeeded(SQLGetInfoW(dbc, what, buffer, sizeof buffer, &bytes))) return {};
  // SQLGetInfoW reports its length in bytes, so it is divided by the SQLWCHAR size and clamped to
  // the buffer.
  const size_t chars =
      std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(bytes, 0)) / sizeof(SQLWCHAR), std::size(buffer) - 1);
  return Narrow(buffer, chars);
}

}  // namespace qvn::db::odbc
