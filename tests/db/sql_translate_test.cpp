/*
 * Checks how the daemon's Oracle-style texts are prepared for each database. FindParams lists the
 * :name parameters, IsPlainIdentifier guards the schema switch, and Translate rewrites a text into
 * a Translation holding sql, params and result. With numbered placeholders each distinct name gets
 * one ?n or $n, reused at every occurrence; with positional ones each occurrence gets its own ?
 * and its own params entry. A one-call block becomes an INSERT or SELECT on SQLite and a CALL or
 * SELECT on PostgreSQL, while Oracle keeps the text as written.
 */
#include "db/sql_translate.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/oracle_lock.h"

namespace qvn::db {
namespace {

using Names = std::vector<std::string>;

// Names come once each, in order of first use, with case folded, so :A repeats :a. Nothing inside
// quotes or comments counts, :: is a cast, := after a name is the assignment, and a digit-only
// name is allowed.
TEST(FindParams, NamesInOrderOnceEachSkippingQuotesCommentsCastsAndAssignment) {
  struct Case {
    const char* sql;
    Names names;
  } cases[] = {
      {"select * from v_qvn_logins_for_mail", {}},
      {"begin :RESULT := qvn_utils.generate_new_password; end;", {"RESULT"}},
      {"begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;", {"code_err", "pWBC_ID"}},
      {"select :a, :b, :A, :a from t", {"a", "b"}},
      {"select ':x', \":y\", 'it''s :z', :w from t -- :c\n/* :d */", {"w"}},
      {"select x::int, :p::text from t", {"p"}},
      {"select 1 from t where x = :1", {"1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindParams(c.sql), c.names) << c.sql;
}

// A plain identifier starts with a letter or underscore and goes on with letters, digits, _ or $.
// Anything else, the empty string and more than 63 characters are refused.
TEST(IsPlainIdentifier, LettersDigitsUnderscoreDollarOnly) {
  for (const char* ok : {"QVN", "qvn", "_x", "a1$_b", "Q"}) EXPECT_TRUE(IsPlainIdentifier(ok)) << ok;
  for (const char* bad :
       {"", "1abc", "$x", "QVN; drop table x", "qvn x", "\"QVN\"", "a-b", "a.b", "qvn\n", "\xc0\xc1", "q'"})
    EXPECT_FALSE(IsPlainIdentifier(bad)) << bad;
  EXPECT_TRUE(IsPlainIdentifier(std::string(63, 'a')));
  EXPECT_FALSE(IsPlainIdentifier(std::string(64, 'a')));
}

// A lone procedure block becomes an INSERT on SQLite and a CALL on PostgreSQL. A function block
// assigned to :r becomes a SELECT, drops r from params and reports it as result. Two statements, a
// bare begin, or a word that only starts with begin stay as text with their markers renumbered.
TEST(Translate, SystemTextsForEachDialect) {
  struct Case {
    const char* sql;
    const char* sqlite;
    const char* pg;
    Names params;
    const char* result;
  } cases[] = {
      {"select * from v_qvn_logins_for_mail",
       "select * from v_qvn_logins_for_mail",
       "select * from v_qvn_logins_for_mail",
       {},
       ""},
      {"select 1 from dual", "select 1 from dual", "select 1 from dual", {}, ""},
      {"SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'",
       "SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'",
       "SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'",
       {},
       ""},
      {"begin :RESULT := qvn_utils.generate_new_password; end;",
       "SELECT * FROM \"qvn_utils.generate_new_password\"",
       "SELECT qvn_utils.generate_new_password()",
       {},
       "RESULT"},
      {"begin qvn_utils.update_pass_login(:p_qvn_id, :p_qvn_password, :p_is_temp_password); end;",
       "INSERT INTO \"qvn_utils.update_pass_login\" VALUES (?1, ?2, ?3)",
       "CALL qvn_utils.update_pass_login($1, $2, $3)",
       {"p_qvn_id", "p_qvn_password", "p_is_temp_password"},
       ""},
      {"begin qvn_utils.upd_status(:pWBC_ID); end;",
       "INSERT INTO \"qvn_utils.upd_status\" VALUES (?1)",
       "CALL qvn_utils.upd_status($1)",
       {"pWBC_ID"},
       ""},
      {"begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;",
       "INSERT INTO \"qvn_utils.upd_error_mail\" VALUES (?1, ?2)",
       "CALL qvn_utils.upd_error_mail($1, $2)",
       {"code_err", "pWBC_ID"},
       ""},
      {"BEGIN\n  pkg.p(:a, 'x;y', :a);\nEND;",
       "INSERT INTO \"pkg.p\" VALUES (?1, 'x;y', ?1)",
       "CALL pkg.p($1, 'x;y', $1)",
       {"a"},
       ""},
      {"begin pkg.noargs; end;", "INSERT INTO \"pkg.noargs\" DEFAULT VALUES", "CALL pkg.noargs()", {}, ""},
      {"BEGIN :r:=pkg.f;END", "SELECT * FROM \"pkg.f\"", "SELECT pkg.f()", {}, "r"},
      {"begin pkg.p (:a) ; end", "INSERT INTO \"pkg.p\" VALUES (?1)", "CALL pkg.p($1)", {"a"}, ""},
      {"begin", "begin", "begin", {}, ""},  // a transaction, not a block
      {"begin p(1); p(:a); end;", "begin p(1); p(?1); end;", "begin p(1); p($1); end;", {"a"}, ""},
      {"begin p(f(:a), ')'); end;", "INSERT INTO \"p\" VALUES (f(?1), ')')", "CALL p(f($1), ')')", {"a"}, ""},
      {"beginx pkg.p(:a); end;", "beginx pkg.p(?1); end;", "beginx pkg.p($1); end;", {"a"}, ""},
      {"update t set a = :v where b = :k or c = :v",
       "update t set a = ?1 where b = ?2 or c = ?1",
       "update t set a = $1 where b = $2 or c = $1",
       {"v", "k"},
       ""},
  };
  // Both dialects must agree on params and result. In the pkg.p case the quoted ; does not split
  // the block and both :a become ?1 or $1, so params holds a once.
  for (const auto& c : cases) {
    const Translation s = Translate(c.sql, Dialect::SQLite);
    const Translation p = Translate(c.sql, Dialect::PostgreSQL);
    EXPECT_EQ(s.sql, c.sqlite) << c.sql;
    EXPECT_EQ(p.sql, c.pg) << c.sql;
    EXPECT_EQ(s.params, c.params) << c.sql;
    EXPECT_EQ(p.params, c.params) << c.sql;
    EXPECT_EQ(s.result, c.result) << c.sql;
    EXPECT_EQ(p.result, c.result) << c.sql;
  }
}

// SQLite gets an empty text, so nothing runs. PostgreSQL gets a generated statement in which the
// name, lowercased from Qvn_2$, sits doubled-quoted inside a literal; it is looked up in nspname
// and then set as search_path, with false making it last for the session.
TEST(Translate, CurrentSchemaIsFoldedCheckedOrDoneWithoutStatement) {
  const Translation s = Translate("alter session set current_schema=QVN", Dialect::SQLite);
  EXPECT_EQ(s.sql, "");  // SQLite has no schemas to switch
  const Translation p = Translate("ALTER SESSION SET CURRENT_SCHEMA = Qvn_2$ ;", Dialect::PostgreSQL);
  EXPECT_NE(p.sql.find("nspname = ''qvn_2$''"), std::string::npos) << p.sql;
  EXPECT_NE(p.sql.find("set_config(''search_path'', ''\"qvn_2$\"'', false)"), std::string::npos) << p.sql;
}

// Each value fails inside Translate with a DbError naming the rule, for both dialects; the empty
// value and one starting with a digit are refused just like the others.
TEST(Translate, SchemaThatIsNotAPlainIdentifierIsRefusedForBothDialects) {
  for (const char* value : {"QVN; drop table x", "QVN drop", "\"QVN\"", "qvn'--", "", "1x"}) {
    const std::string sql = std::string("alter session set current_schema=") + value;
    for (Dialect d : {Dialect::SQLite, Dialect::PostgreSQL}) {
      try {
        Translate(sql, d);
        ADD_FAILURE() << "accepted: " << sql;
      } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("not a plain identifier"), std::string::npos) << e.what();
      }
    }
  }
}

// On SQLite a function block becomes a SELECT from a quoted name with no argument list, so
// arguments make Translate throw; PostgreSQL passes them into the call.
TEST(Translate, FunctionWithArgumentsCannotRunOnSQLite) {
  EXPECT_EQ(Translate("begin :r := pkg.f(:a, 2); end;", Dialect::PostgreSQL).sql, "SELECT pkg.f($1, 2)");
  EXPECT_THROW(Translate("begin :r := pkg.f(:a); end;", Dialect::SQLite), DbError);
}

// Found by fuzzing: with blanks after the ":" the result is no parameter of the text, so the block must
// not be read as a function block whose value goes to a parameter the query does not have.
TEST(Translate, AResultNameMustFollowItsColonAtOnce) {
  for (Dialect dialect : {Dialect::SQLite, Dialect::PostgreSQL}) {
    // A vertical tab and a space split the colon from LT, so there is neither a parameter nor a
    // result, and the text comes back unchanged.
    Translation t = Translate("begin :\v LT := qsd; end;", dialect);
    EXPECT_EQ(t.result, "");
    EXPECT_EQ(t.sql, "begin :\v LT := qsd; end;");
    EXPECT_TRUE(t.params.empty());
  }
}

}  // namespace
}  // namespace qvn::db

namespace qvn::db {
namespace {

// Every statement the daemon sends, as Oracle receives it over ODBC: the text as written, its named
// parameters replaced by "?" in order of appearance, the function block's result an output marker.
TEST(TranslateOracle, EveryDaemonStatementGoesAsWrittenWithPositionalMarkers) {
  // Unlike SQLite and PostgreSQL, Oracle keeps the result as a ? in the text, so its name is
  // listed in params as well as in result.
  struct Case {
    const char* sql;
    const char* sent;
    Names params;
    const char* result;
  } cases[] = {
      {"select * from v_qvn_logins_for_mail", "select * from v_qvn_logins_for_mail", {}, ""},
      {"select 1 from dual", "select 1 from dual", {}, ""},
      {"alter session set current_schema=QVN", "alter session set current_schema=QVN", {}, ""},
      {"SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'",
       "SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'",
       {},
       ""},
      {"SELECT param_val FROM v_qvn_configs WHERE  param_name = 'ADV_PASS_SECUR'",
       "SELECT param_val FROM v_qvn_configs WHERE  param_name = 'ADV_PASS_SECUR'",
       {},
       ""},
      {"begin :RESULT := qvn_utils.generate_new_password; end;",
       "begin ? := qvn_utils.generate_new_password; end;",
       {"RESULT"},
       "RESULT"},
      {"begin qvn_utils.update_pass_login(:p_qvn_id, :p_qvn_password, :p_is_temp_password); end;",
       "begin qvn_utils.update_pass_login(?, ?, ?); end;",
       {"p_qvn_id", "p_qvn_password", "p_is_temp_password"},
       ""},
      {"begin qvn_utils.upd_status(:pWBC_ID); end;", "begin qvn_utils.upd_status(?); end;", {"pWBC_ID"}, ""},
      {"begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;",
       "begin qvn_utils.upd_error_mail(?, ?); end;",
       {"code_err", "pWBC_ID"},
       ""},
      {OracleLock::kRequestSql,
       "declare h varchar2(128); begin dbms_lock.allocate_unique('qvnmd:' || sys_context('USERENV', "
       "'CURRENT_SCHEMA'), h); ? := dbms_lock.request(h, dbms_lock.x_mode, 0, false); end;",
       {"R"},
       "R"},
  };
  // Oracle text is the same under both placeholder styles, since every marker is a plain ?.
  for (const auto& c : cases) {
    for (Placeholders style : {Placeholders::Numbered, Placeholders::Positional}) {
      const Translation t = Translate(c.sql, Dialect::Oracle, style);
      EXPECT_EQ(t.sql, c.sent) << c.sql;
      EXPECT_EQ(t.params, c.params) << c.sql;
      EXPECT_EQ(t.result, c.result) << c.sql;
    }
  }
  // The schema check holds for Oracle too: nothing is sent.
  EXPECT_THROW(Translate("alter session set current_schema=QVN; drop table x", Dialect::Oracle), DbError);
}

// Over ODBC every dialect takes "?" markers: a name used twice is bound twice, in order.
TEST(TranslatePositional, MarkersInOrderWithRepeatsAndTheSameRewriting) {
  // Positional params list every occurrence with its own spelling, so :A stays A here although
  // FindParams folds it into a. Block rewriting is the same as with numbered markers, and ':b'
  // inside quotes is left alone.
  struct Case {
    Dialect dialect;
    const char* sql;
    const char* sent;
    Names params;
  } cases[] = {
      {Dialect::PostgreSQL,
       "select :a, :b, :A from t where x = :b",
       "select ?, ?, ? from t where x = ?",
       {"a", "b", "A", "b"}},
      {Dialect::PostgreSQL,
       "begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;",
       "CALL qvn_utils.upd_error_mail(?, ?)",
       {"code_err", "pWBC_ID"}},
      {Dialect::SQLite,
       "begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;",
       "INSERT INTO \"qvn_utils.upd_error_mail\" VALUES (?, ?)",
       {"code_err", "pWBC_ID"}},
      {Dialect::Oracle, "select :a, ':b', :a from dual", "select ?, ':b', ? from dual", {"a", "a"}},
  };
  for (const auto& c : cases) {
    const Translation t = Translate(c.sql, c.dialect, Placeholders::Positional);
    EXPECT_EQ(t.sql, c.sent) << c.sql;
    EXPECT_EQ(t.params, c.params) << c.sql;
  }
  // A function block's result leaves no marker in PostgreSQL's SELECT, whichever placeholder style
  // is used.
  EXPECT_EQ(
      Translate("begin :R := qvn_utils.generate_new_password; end;", Dialect::PostgreSQL, Placeholders::Positional).sql,
      "SELECT qvn_utils.generate_new_password()");
}

}  // namespace
}  // namespace qvn::db
