// ODBC connection strings as the settings give them (the TNS text after "odbc:"): the attributes
// KEY=VALUE separated by ";", a value in braces when it holds ";" or braces ("}}" is a brace in it).
// Keys match without regard to case, as the driver manager matches them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvn::db::odbc {

// The value of the first attribute named `key`, braces removed; none when the string has none.
std::optional<std::string> Attribute(std::string_view connection, std::string_view key);

// The string with UID and PWD added from the settings' user and password, each only when given and
// when the string names no user (UID, User, Username) or no password (PWD, Password) of its own.
std::string WithCredentials(std::string connection, const std::string& user, const std::string& password);

// The string with the values of PWD and Password shown as "****".
std::string Masked(std::string_view connection);

}  // namespace qvn::db::odbc
