// The ODBC driver's own cases: what an operator reads when the connection string is wrong (never
// the password), the connection string helpers, data sources defined in odbc.ini, and which
// databases it speaks. The shared query and pool cases run over ODBC in their own suites.
#include <gtest/gtest.h>
#include <stdlib.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "db/database.h"
#include "db/odbc_batch.h"
#include "db/odbc_connection_string.h"
#include "db/odbc_errors.h"
#include "db/oracle_lock.h"
#include "support/free_port.h"
#include "support/test_db.h"
#include "support/test_files.h"

namespace qvn::db::test {
using namespace ::qvn::test;
namespace {

std::string ConnectError(const std::string& server, const std::string& password = "") {
  Session s;
  s.SetServer(server);
  s.SetUsername("qvn");
  s.SetPassword(password);
  try {
    s.Connect();
  } catch (const DbError& e) {
    EXPECT_FALSE(s.Connected());
    return e.what();
  }
  return "(connected)";
}

// unixODBC reads its two files from ODBCSYSINI, once per process: this suite's binary gets its own
// pair before it starts, the system's drivers plus a data source "qvnfile" on a SQLite file.
class OdbcIni {
 public:
  OdbcIni() {
    WriteFile(dir_ / "odbcinst.ini", ReadFile("/etc/odbcinst.ini"));
    WriteFile(dir_ / "odbc.ini", "[qvnfile]\nDriver=SQLite3\nDatabase=" + Database() + "\n");
    setenv("ODBCSYSINI", dir_.path().c_str(), 1);
  }
  std::string Database() const { return dir_ / "qvn.db"; }

 private:
  TempDir dir_;
};
const OdbcIni ini;

TEST(OdbcConnect, OperatorErrorsCarryTheStateTheDriversTextARemedyAndNoPassword) {
  struct Case {
    std::string server, password;
    std::vector<std::string> says;
  } cases[] = {
      {"odbc:DRIVER={No Such Driver};DATABASE=/tmp/x.db;PWD=SeCrEt",
       "",
       {"[01000]", "No Such Driver", "register it in /etc/odbcinst.ini", "PWD=****"}},
      {"odbc:DSN=nosuchdsn", "SeCrEt", {"[IM002]", "\"nosuchdsn\" is not defined", "/etc/odbc.ini", "DSN=nosuchdsn"}},
      {"odbc:DRIVER={PostgreSQL Unicode};SERVER=127.0.0.1;PORT=" + std::to_string(FreePort()) +
           ";DATABASE=qvn;Password={Se;CrEt}",
       "",
       {"[08001]", "cannot be reached", "Password=****"}},
      {"odbc:", "SeCrEt", {"holds no connection string"}},
  };
  for (const Case& c : cases) {
    const std::string message = ConnectError(c.server, c.password);
    for (const std::string& part : c.says)
      EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
    EXPECT_EQ(message.find("CrEt"), std::string::npos) << message;
  }
}

TEST(OdbcConnect, ADriverWhoseLibraryIsMissingSaysSo) {
  const std::string message = ConnectError("odbc:DRIVER=/nonexistent/libgone.so;DATABASE=x", "SeCrEt");
  EXPECT_NE(message.find("install the driver's package"), std::string::npos) << message;
  EXPECT_NE(message.find("[01000]"), std::string::npos) << message;
  EXPECT_EQ(message.find("SeCrEt"), std::string::npos) << message;
}

// A data source named in odbc.ini, as an operator defines one, reaches the database; the settings'
// password is added as PWD only where the string has none of its own.
TEST(OdbcConnect, ADataSourceFromOdbcIniConnectsAndDescribesTheRoute) {
#if defined(__SANITIZE_ADDRESS__)
  // SQLite's ODBC driver keeps what it read of a data source for good, and is unloaded before the
  // process ends, so its leak cannot be told apart by name: ignored here, the other ODBC cases
  // still check the daemon's own allocations.
  __lsan::ScopedDisabler driver_leaks;
#endif
  RunCreateDb("sqlite", ini.Database(), true);
  Session s;
  s.SetServer("odbc:DSN=qvnfile");
  s.Connect();
  EXPECT_EQ(s.dialect(), Dialect::SQLite);
  const std::string route = s.Describe();
  for (const char* part : {"driver manager unixODBC", "sqlite3odbc.so", "database SQLite", "dialect SQLite"})
    EXPECT_NE(route.find(part), std::string::npos) << part << " in " << route;
  Query q(s);
  q.SetSQL("select count(*) as n from v_qvn_logins_for_mail");
  q.Open();
  EXPECT_GT(q.AsInteger("n"), 0);
}

TEST(OdbcConnect, PostgresOverOdbcSaysDriverAndServer) {
  QVN_REQUIRE_PG();
  TestDb db(Backend::OdbcPostgreSQL, false);
  Session s;
  s.SetServer(db.server());
  s.Connect();
  EXPECT_EQ(s.dialect(), Dialect::PostgreSQL);
  const std::string route = s.Describe();
  for (const char* part : {"psqlodbcw.so", "database PostgreSQL", "dialect PostgreSQL"})
    EXPECT_NE(route.find(part), std::string::npos) << part << " in " << route;
}

TEST(OdbcDialect, TheThreeSpokenDatabasesAndARefusalNamingAnyOther) {
  EXPECT_EQ(odbc::DialectOf("Oracle", ""), Dialect::Oracle);
  EXPECT_EQ(odbc::DialectOf("PostgreSQL", ""), Dialect::PostgreSQL);
  EXPECT_EQ(odbc::DialectOf("SQLite", ""), Dialect::SQLite);
  EXPECT_EQ(odbc::DialectOf("ORACLE ", ""), Dialect::Oracle);
  for (const char* other : {"MySQL", "Microsoft SQL Server", ""}) {
    try {
      odbc::DialectOf(other, "DSN=x;PWD=****");
      ADD_FAILURE() << other;
    } catch (const UnsupportedDatabase& e) {  // no retry helps: the start is refused
      const std::string message = e.what();
      EXPECT_NE(message.find(std::string("\"") + (*other ? other : "(unnamed)") + "\""), std::string::npos) << message;
      EXPECT_NE(message.find("Oracle, PostgreSQL and SQLite"), std::string::npos) << message;
    }
  }
}

// Oracle's words for a package the user may not execute, as its documentation gives them.
TEST(OracleLock, AMissingGrantOnDbmsLockIsToldFromOtherFailures) {
  EXPECT_TRUE(
      LacksDbmsLock("ODBC statement failed (declare ...): [HY000] [Oracle][ODBC][Ora]ORA-06550: line 1, "
                    "column 25: PLS-00201: identifier 'DBMS_LOCK' must be declared"));
  EXPECT_FALSE(LacksDbmsLock("[HY000] ORA-06550: line 1: PLS-00201: identifier 'QVN_UTILS' must be declared"));
  EXPECT_FALSE(LacksDbmsLock("[08S01] Communication link failure"));
}

TEST(OdbcConnectionString, CredentialsAddedOnlyWhereMissingAndPasswordsMasked) {
  using odbc::WithCredentials;
  EXPECT_EQ(WithCredentials("DSN=qvn", "QVN", "pw"), "DSN=qvn;UID=QVN;PWD=pw;");
  EXPECT_EQ(WithCredentials("DSN=qvn;", "", ""), "DSN=qvn;");
  EXPECT_EQ(WithCredentials("DSN=qvn;uid=own;Password=own", "QVN", "pw"), "DSN=qvn;uid=own;Password=own");
  EXPECT_EQ(WithCredentials("DSN=qvn", "a b", "p;w}d"), "DSN=qvn;UID={a b};PWD={p;w}}d};");
  EXPECT_EQ(odbc::Attribute("DRIVER={PostgreSQL Unicode};Database=x", "driver"), "PostgreSQL Unicode");
  EXPECT_EQ(odbc::Attribute("DSN=a;PWD={x;}}y}", "PWD"), "x;}y");
  EXPECT_FALSE(odbc::Attribute("DSN=a", "UID"));

  struct Case {
    const char* server;
    const char* shown;
  } cases[] = {
      {"odbc:DSN=qvn;PWD=secret", "odbc:DSN=qvn;PWD=****"},
      {"odbc:DSN=qvn;pwd={se;cr}}et};UID=u", "odbc:DSN=qvn;pwd=****;UID=u"},
      {"odbc:Password=secret;DBQ=db:1521/SVC", "odbc:Password=****;DBQ=db:1521/SVC"},
      {"odbc:DSN=qvn", "odbc:DSN=qvn"},
      {"host=h password=x", "host=h password=x"},  // not ODBC: left to the PostgreSQL masking
  };
  for (const auto& c : cases) EXPECT_EQ(MaskOdbcPasswords(c.server), c.shown) << c.server;
}

// Only an INSERT whose last tuple holds nothing but markers is repeated; anything else is left alone.
TEST(OdbcBatch, ManyRowsRepeatOnlyAnInsertsTupleOfMarkers) {
  const struct {
    const char* sql;
    const char* three_rows;
  } cases[] = {
      {"INSERT INTO \"qvn_utils.upd_status\" VALUES (?, ?)",
       "INSERT INTO \"qvn_utils.upd_status\" VALUES (?, ?), (?, ?), (?, ?)"},
      {"  insert into u (id) values(?)  ", "  insert into u (id) values(?), (?), (?)"},
      {"INSERT INTO t VALUES (1, ?)", ""},        // a literal in the tuple
      {"INSERT INTO t VALUES (1), (?)", ""},      // more than one tuple
      {"INSERT INTO t (a) SELECT (?)", ""},       // no VALUES
      {"UPDATE t SET a = ? WHERE b IN (?)", ""},  // not an INSERT
      {"INSERT INTO t VALUES ()", ""},            // no marker
      {"INSERT INTO t VALUES (?) RETURNING a", ""},
      {"INSERT INTO t SELECT ? UNION VALUES (?)", ""},  // a marker before the tuple
  };
  for (const auto& c : cases) EXPECT_EQ(odbc::ManyRowsInsert(c.sql, 3), c.three_rows) << c.sql;
  EXPECT_EQ(odbc::ManyRowsInsert("INSERT INTO t VALUES (?)", 1), "INSERT INTO t VALUES (?)");
}

}  // namespace
}  // namespace qvn::db::test
