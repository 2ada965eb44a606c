/*
 * Builds the text an operator reads when an ODBC connection fails, and maps the DBMS name a driver
 * reports to one of the three dialects spoken. ConnectFailure quotes only the masked connection
 * string and the driver's records, then adds a remedy that Remedy picks from the SQLSTATE and the
 * DRIVER and DSN attributes of the unmasked string. Registered walks the driver manager's list of
 * drivers so that an unregistered driver name can be told from a library that will not load.
 * DialectOf raises UnsupportedDatabase for any other name.
 */
#include "db/odbc_errors.h"

#include "base/cp1251.h"
#include "base/text.h"
#include "db/database.h"
#include "db/odbc_api.h"
#include "db/odbc_connection_string.h"

namespace qvn::db::odbc {
namespace {

// Whether odbcinst.ini registers a driver of that name (the driver manager takes an unregistered
// name for a library path, and fails to load it).
bool Registered(const std::string& driver) {
  SQLCHAR name[256], attributes[1024];
  SQLSMALLINT name_length = 0, attributes_length = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  // The first call asks for SQL_FETCH_FIRST and later ones for SQL_FETCH_NEXT; the loop ends once
  // SQLDrivers stops succeeding, which includes SQL_NO_DATA after the last driver.
  while (Succeeded(SQLDrivers(Environment(), direction, name, sizeof name, &name_length, attributes, sizeof attributes,
                              &attributes_length))) {
    direction = SQL_FETCH_NEXT;
    if (SameText(reinterpret_cast<const char*>(name), driver)) return true;
  }
  return false;
}

std::string Remedy(const std::string& connection, const std::string& state) {
  const std::optional<std::string> driver = Attribute(connection, "DRIVER");
  const std::optional<std::string> dsn = Attribute(connection, "DSN");
  // IM002 always lands here. IM003 and 01000 land here only when DRIVER names a driver rather than
  // an absolute path and no registered driver bears that name: DRIVER=Foo, unregistered, with
  // IM003 gives the "not installed" text, while DRIVER=/lib/x.so with IM003 goes on to the library
  // text below.
  if (state == "IM002" ||
      ((state == "IM003" || state == "01000") && driver && !driver->starts_with("/") && !Registered(*driver))) {
    if (driver)
      return "The ODBC driver \"" + *driver +
             "\" is not installed or not registered: install it and register it in /etc/odbcinst.ini "
             "(odbcinst -q -d lists the registered drivers).";
    // With no DRIVER attribute the data source is blamed; when DSN is absent too, the quotes are
    // left empty.
    return "The data source \"" + dsn.value_or("") +
           "\" is not defined: define it in /etc/odbc.ini or ~/.odbc.ini (odbcinst -q -s lists them), or "
           "name the driver with DRIVER={...} in TNS.";
  }
  if (state == "IM003" || state == "01000")
    return "The driver's library cannot be loaded: install the driver's package and check the Driver= line of its "
           "entry in /etc/odbcinst.ini.";
  // SQLSTATE class 28 is invalid authorization; class 08 is a connection exception, and HYT00 a
  // timeout.
  if (state.starts_with("28"))
    return "The database refused the login: check User and Password in [ORACLE] of QVNMD.ini (or UID and PWD in "
           "TNS).";
  if (state.starts_with("08") || state == "HYT00")
    return "The database server cannot be reached: check that it is running and that TNS names its host, port "
           "and database.";
  // Any other state, an empty one included, gets this general advice.
  return "Check TNS, User and Password in [ORACLE] of QVNMD.ini and the driver's entry in /etc/odbcinst.ini.";
}

}  // namespace

std::string ConnectFailure(const std::string& connection, const std::string& masked, const std::string& state,
                           const std::string& why) {
  return "Cannot connect over ODBC to \"" + masked + "\": " + why + " " + Remedy(connection, state);
}

Dialect DialectOf(const std::string& dbms, const std::string& masked) {
  // Spaces and tabs around the reported name are trimmed first, so "Oracle " still matches.
  const std::string_view name = TrimChars(dbms, " \t");
  if (SameText(name, "Oracle")) return Dialect::Oracle;
  if (SameText(name, "PostgreSQL")) return Dialect::PostgreSQL;
  if (SameText(name, "SQLite")) return Dialect::SQLite;
  // An empty name is reported as "(unnamed)"; the message is converted to CP1251 before it is
  // thrown.
  throw UnsupportedDatabase(
      Utf8ToCp1251("Database \"" + std::string(name.empty() ? "(unnamed)" : name) + "\" reached over ODBC (" + masked +
                   ") is not supported: qvnmd speaks the SQL of Oracle, PostgreSQL and SQLite only. "
                   "Point TNS at one of these."));
}

const char* DialectName(Dialect dialect) {
  switch (dialect) {
    case Dialect::Oracle:
      return "Oracle (statements sent as written)";
    case Dialect::PostgreSQL:
      return "PostgreSQL";
    case Dialect::SQLite:
      return "SQLite";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

}  // namespace qvn::db::odbc
