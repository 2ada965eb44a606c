// What an operator reads when an ODBC connection cannot be used: the connection string with its
// password masked, the ODBC state and the driver's own text, and what to do about it.
#pragma once

#include <string>

#include "db/sql_translate.h"

namespace qvn::db::odbc {

// The text of a failed SQLDriverConnect (UTF-8). `connection` is the string as the settings give
// it, `masked` the same with its password hidden, `state` the first SQLSTATE, `why` every record.
std::string ConnectFailure(const std::string& connection, const std::string& masked, const std::string& state,
                           const std::string& why);

// The dialect of the database the driver names in SQL_DBMS_NAME; raises UnsupportedDatabase naming
// it and the three that are spoken when it is none of them.
Dialect DialectOf(const std::string& dbms, const std::string& masked);

const char* DialectName(Dialect dialect);

}  // namespace qvn::db::odbc
