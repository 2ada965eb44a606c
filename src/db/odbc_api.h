// What the ODBC driver's parts share: the process's one ODBC environment, UTF-8 <-> UTF-16 for
// the wide API (SQLWCHAR is 16 bits under unixODBC), and the diagnostics of a failed call.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>

namespace qvn::db::odbc {

// The environment every connection is allocated from (ODBC 3 behaviour). Made on first use and
// kept for the whole process; the driver manager serialises its use between threads.
SQLHENV Environment();

std::u16string Wide(std::string_view utf8);               // malformed UTF-8 becomes U+FFFD
std::string Narrow(const SQLWCHAR* text, size_t length);  // length in characters
inline std::string Narrow(const std::u16string& text) {
  return Narrow(reinterpret_cast<const SQLWCHAR*>(text.data()), text.size());
}
inline SQLWCHAR* Sql(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

inline bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The diagnostic records of a handle: "[STATE] text", several joined by " ", UTF-8; `state` gets
// the first record's SQLSTATE. "no diagnostics" when the driver left none.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* state = nullptr);

// A string-valued SQLGetInfo of a connection; empty when the driver does not answer it.
std::string Info(SQLHDBC dbc, SQLUSMALLINT what);

}  // namespace qvn::db::odbc
