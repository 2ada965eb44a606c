#include "service/database_probe.h"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/settings.h"
#include "base/text.h"
#include "db/database.h"
#include "service/tool_setup.h"

namespace qvn {
namespace {

constexpr const char* kConnectRemedy =
    "check TNS, User and Password in [ORACLE] of QVNMD.ini and that the database server is running.";
constexpr const char* kSchemaRemedy =
    "create the mailing schema (qvnmd-create-db, or scripts/create-db in the source) or set CurrentSchema in [ORACLE] "
    "of QVNMD.ini to the schema "
    "that holds it.";

// The daemon's own statements for the two switches.
constexpr const char* kBlockDescribeSql =
    "SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'";
constexpr const char* kAdvPassSecurSql = "SELECT param_val FROM v_qvn_configs WHERE  param_name = 'ADV_PASS_SECUR'";

// The procedures the daemon calls, as their names read in each catalogue.
struct Procedure {
  const char* name;
  bool function;  // returns a value (on SQLite a view without a trigger)
};
constexpr Procedure kProcedures[] = {
    {"generate_new_password", true}, {"update_pass_login", false}, {"upd_status", false}, {"upd_error_mail", false}};

// The names of the column `column` of every row the statement returns.
std::set<std::string> Names(db::Session& session, const std::string& sql, const char* column) {
  db::Query query(session);
  query.SetSQL(sql);
  query.Open();
  std::set<std::string> names;
  for (; !query.Eof(); query.Next()) names.insert(LowerAscii(query.AsString(column)));
  return names;
}

// The catalogue's qvn_utils routines that exist, by their names above.
std::set<std::string> FoundProcedures(db::Session& session, db::Dialect dialect) {
  std::set<std::string> found;
  if (dialect == db::Dialect::Oracle) {
    // The package's routines as Oracle's dictionary lists them (checked against Oracle's
    // documentation only: no Oracle server can be had here).
    std::set<std::string> routines = Names(session,
                                           "SELECT procedure_name FROM all_procedures WHERE object_name = 'QVN_UTILS' "
                                           "AND procedure_name IS NOT NULL",
                                           "procedure_name");
    for (const Procedure& p : kProcedures)
      if (routines.contains(p.name)) found.insert(p.name);
    return found;
  }
  if (dialect == db::Dialect::SQLite) {
    // A function is a view; a procedure is a view with an INSTEAD OF INSERT trigger holding its body.
    std::set<std::string> views =
        Names(session, "SELECT name FROM sqlite_master WHERE type = 'view' AND name LIKE 'qvn_utils.%'", "name");
    std::set<std::string> bodies =
        Names(session, "SELECT tbl_name FROM sqlite_master WHERE type = 'trigger' AND tbl_name LIKE 'qvn_utils.%'",
              "tbl_name");
    for (const Procedure& p : kProcedures) {
      std::string name = std::string("qvn_utils.") + p.name;
      if (views.contains(name) && (p.function || bodies.contains(name))) found.insert(p.name);
    }
    return found;
  }
  std::set<std::string> routines = Names(session,
                                         "SELECT p.proname FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n "
                                         "ON n.oid = p.pronamespace WHERE n.nspname = 'qvn_utils'",
                                         "proname");
  for (const Procedure& p : kProcedures)
    if (routines.contains(p.name)) found.insert(p.name);
  return found;
}

// param_val of the row, or none when the view has no such row.
std::optional<std::string> ConfigValue(db::Session& session, const char* sql) {
  db::Query query(session);
  query.SetSQL(sql);
  query.Open();
  if (query.Eof()) return std::nullopt;
  return query.IsNull("param_val") ? std::string("(null)") : query.AsString("param_val");
}

// Whether the user may execute DBMS_LOCK, which the one-active-daemon rule needs on Oracle;
// without it the daemon mails unguarded, so this is a warning. Oracle's dictionary lists the
// packages the user may execute in all_procedures (checked against its documentation only).
bool ProbeOracleLock(Checklist& list, db::Session& session) {
  try {
    if (Names(session, "SELECT object_name FROM all_procedures WHERE owner = 'SYS' AND object_name = 'DBMS_LOCK'",
              "object_name")
            .empty())
      list.Warn("database lock", "the user may not execute SYS.DBMS_LOCK: nothing keeps a second daemon out",
                "GRANT EXECUTE ON SYS.DBMS_LOCK to the user for the one-active-daemon rule.");
    else
      list.Ok("database lock", "DBMS_LOCK may be executed: a second daemon stands by while this one mails");
    return true;
  } catch (const std::exception& e) {
    list.Fail("database lock", e.what(), kConnectRemedy);
    return false;
  }
}

// The two switch rows. A missing row gets a remedy that names the table the reference schema keeps
// them in and the statement that inserts the defaults, since the daemon quietly falls back without it.
bool ProbeConfigs(Checklist& list, db::Session& session) {
  std::optional<std::string> mode, adv;
  try {
    mode = ConfigValue(session, kBlockDescribeSql);
    adv = ConfigValue(session, kAdvPassSecurSql);
  } catch (const std::exception& e) {
    list.Fail("database configs", e.what(), kSchemaRemedy);
    return false;
  }
  if (mode && adv) {
    list.Ok("database configs", "TYPE_BLOCK_DESCRIBE = " + Terminal(*mode) + ", ADV_PASS_SECUR = " + Terminal(*adv));
    return true;
  }
  std::string missing, rows, effect;
  if (!mode) {
    missing = "TYPE_BLOCK_DESCRIBE";
    rows = "('TYPE_BLOCK_DESCRIBE', '0')";
    effect = "without a block date";
  }
  if (!adv) {
    missing += std::string(missing.empty() ? "" : " and ") + "ADV_PASS_SECUR";
    rows += std::string(rows.empty() ? "" : ", ") + "('ADV_PASS_SECUR', '0')";
    effect += std::string(effect.empty() ? "" : " and ") + "without new passwords";
  }
  list.Fail("database configs", "v_qvn_configs has no row " + missing + " (the daemon would mail " + effect + ")",
            "insert the defaults into the table behind the view, qvn_configs (qvn.qvn_configs in PostgreSQL) in the "
            "reference schema: INSERT INTO qvn_configs (param_name, param_val) VALUES " +
                rows +
                "; TYPE_BLOCK_DESCRIBE -1 leaves the block date out, ADV_PASS_SECUR 1 issues a new password "
                "with every letter.");
  return false;
}

}  // namespace

bool ProbeDatabase(Checklist& list, std::chrono::seconds limit) {
  const Settings& s = gSettings;
  db::Dialect dialect = db::Dialect::SQLite;  // what the connection reached, known once connected
  db::Session session;
  session.SetServer(s.TNS);
  session.SetUsername(s.User);
  session.SetPassword(s.Password);
  if (!list.Run("database connect", kConnectRemedy, [&] {
        session.Connect();
        dialect = session.dialect();
        if (dialect == db::Dialect::PostgreSQL) {
          // Every later statement of the check ends in time, however busy or stuck the server is.
          db::Query query(session);
          query.SetSQL("SET statement_timeout = " + std::to_string(limit.count() * 1000));
          query.Execute();
        }
        if (s.TNS.starts_with("odbc:")) return Terminal(session.Describe() + " at " + MaskedServer(s.TNS));
        return (dialect == db::Dialect::SQLite ? "SQLite " : "PostgreSQL ") + Terminal(MaskedServer(s.TNS));
      }))
    return false;

  if (!list.Run("database schema", kSchemaRemedy, [&]() -> std::string {
        if (s.CurrentSchema.empty()) return "none set; the user's default schema is used";
        db::Query query(session);
        query.SetSQL("alter session set current_schema=" + s.CurrentSchema);
        query.Execute();
        return dialect == db::Dialect::SQLite ? Terminal(s.CurrentSchema) + " (SQLite has one schema per file)"
                                              : Terminal(s.CurrentSchema);
      }))
    return false;

  if (!list.Run("database dual", kSchemaRemedy, [&] {
        db::Query query(session);
        query.SetSQL("select 1 from dual");
        query.Open();
        if (query.Eof()) throw Error("dual has no row");
        return std::string("select 1 from dual answered");
      }))
    return false;

  bool passed = true;
  passed &= ProbeConfigs(list, session);
  passed &= list.Run("database pending", kSchemaRemedy, [&] {
    db::Query query(session);
    query.SetSQL("SELECT COUNT(*) AS pending FROM v_qvn_logins_for_mail");
    query.Open();
    return std::to_string(query.AsInteger("pending")) + " logins waiting in v_qvn_logins_for_mail";
  });
  passed &= list.Run(
      "database procedures",
      "create the qvn_utils package from the reference schema (qvnmd-create-db, or scripts/create-db in the source) in "
      "this database.",
      [&] {
        std::set<std::string> found = FoundProcedures(session, dialect);
        std::string missing;
        for (const Procedure& p : kProcedures)
          if (!found.contains(p.name))
            missing += (missing.empty() ? "qvn_utils." : ", qvn_utils.") + std::string(p.name);
        if (!missing.empty()) throw Error("missing " + missing);
        return std::string("qvn_utils.generate_new_password, update_pass_login, upd_status and upd_error_mail exist");
      });
  if (dialect == db::Dialect::Oracle) passed &= ProbeOracleLock(list, session);
  return passed;
}

}  // namespace qvn
