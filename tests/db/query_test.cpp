// The query and parameter operations, run the same way on a real SQLite file and on a real
// PostgreSQL database.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/cp1251.h"
#include "db/database.h"
#include "support/cp1251_text.h"
#include "support/test_db.h"
#include "support/test_files.h"

namespace qvn::db::test {
using namespace ::qvn::test;  // the shared test helpers
namespace {

class QueryTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QVN_REQUIRE_BACKEND(GetParam());
    db_ = std::make_unique<TestDb>(GetParam(), false);
    session_.SetServer(db_->server());
    session_.Connect();
    Exec("create table t (id integer, name varchar(300), d timestamp, n integer)");
  }

  void Exec(const std::string& sql) {
    Query q(session_);
    q.SetSQL(sql);
    q.Execute();
  }
  void Insert(int id, const std::string& name, const std::string& date, int n) {
    Query q(session_);
    q.SetSQL("insert into t (id, name, d, n) values (:id, :name, " + date + ", :n)");
    q.ParamByName("id").SetAsInteger(id);
    q.ParamByName("NAME").SetAsString(name);
    q.ParamByName(":n").SetAsInteger(n);
    q.Execute();
  }
  std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const DbError& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::unique_ptr<TestDb> db_;
  Session session_;
};

TEST_P(QueryTest, ParametersRowsAndFieldsRoundTrip) {
  Insert(1, "alpha", "'2024-02-29 23:59:58'", 10);
  Insert(2, "beta", "'2025-01-02'", -7);
  Insert(3, "gamma", "null", 2147483647);

  Query q(session_);
  q.SetSQL("select id, name, d, n from t where id >= :lo and n <> :lo order by id");
  q.ParamByName("LO").SetAsInteger(1);  // found before Prepare, without regard to case
  q.Prepare();
  q.Open();
  EXPECT_EQ(q.FieldNames(), (std::vector<std::string>{"id", "name", "d", "n"}));
  std::vector<std::string> names;
  for (; !q.Eof(); q.Next()) names.push_back(q.AsString("NAME"));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(q.Eof());
  q.Next();  // past the end stays at the end
  EXPECT_TRUE(q.Eof());

  q.First();
  EXPECT_FALSE(q.Eof());
  EXPECT_EQ(q.AsInteger("id"), 1);
  EXPECT_EQ(q.AsDateTime("D"), (DateTime{2024, 2, 29, 23, 59, 58}));
  q.Next();
  EXPECT_EQ(q.AsInteger("n"), -7);
  EXPECT_EQ(q.AsDateTime("d"), (DateTime{2025, 1, 2, 0, 0, 0}));
  EXPECT_EQ(q.AsString("d").substr(0, 10), "2025-01-02");
  q.Next();
  EXPECT_EQ(q.AsInteger("n"), 2147483647);
  q.Close();
  EXPECT_TRUE(q.Eof());

  // The same query runs again with another value; Execute opens the row set too.
  q.ParamByName("lo").SetAsInteger(3);
  q.Execute();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.AsString("name"), "gamma");
}

TEST_P(QueryTest, NullsReadAsZeroEmptyAndDayZero) {
  Exec("insert into t (id) values (null)");
  Query q(session_);
  q.SetSQL("select id, name, d, n from t");
  q.Open();
  ASSERT_FALSE(q.Eof());
  for (const char* f : {"id", "name", "d", "n"}) EXPECT_TRUE(q.IsNull(f)) << f;
  EXPECT_EQ(q.AsInteger("id"), 0);
  EXPECT_EQ(q.AsString("name"), "");
  EXPECT_EQ(q.AsDateTime("d"), (DateTime{1899, 12, 30, 0, 0, 0}));

  // A parameter never set is bound as null.
  Query ins(session_);
  ins.SetSQL("insert into t (id, name) values (5, :name)");
  ins.Execute();
  Query r(session_);
  r.SetSQL("select count(*) as c from t where name is null");
  r.Open();
  EXPECT_EQ(r.AsInteger("c"), 2);
}

TEST_P(QueryTest, CyrillicTextsCrossAsUtf8BothWays) {
  const std::string name = W("Петров Пётр, ООО «Ромашка» №5");
  Insert(1, name, "null", 0);
  const std::string literal = W("insert into t (id, name) values (2, 'Ёжик')");
  if (db_->odbc()) {
    // A driver without the wide API would get the text changed by the driver manager: refused.
    Query refused(session_);
    refused.SetSQL(literal);
    EXPECT_THROW(refused.Execute(), DbError);
    Insert(2, W("Ёжик"), "null", 0);
  } else {
    Exec(literal);  // in the SQL text itself
  }

  Query q(session_);
  q.SetSQL("select name, " + std::string(db_->pg() ? "octet_length(name)" : "length(cast(name as blob))") +
           " as bytes from t order by id");
  q.Open();
  EXPECT_EQ(q.AsString("name"), name);
  EXPECT_EQ(q.AsInteger("bytes"), static_cast<int>(Cp1251ToUtf8(name).size()));  // stored as UTF-8
  q.Next();
  EXPECT_EQ(q.AsString("name"), W("Ёжик"));

  // A character Windows-1251 cannot hold reads as "?".
  Query c(session_);
  c.SetSQL(std::string("select ") + (db_->pg() ? "chr(20013)" : "char(20013)") + " || 'x' as s");
  c.Open();
  EXPECT_EQ(c.AsString("s"), "?x");
}

TEST_P(QueryTest, IntegerAndDateConversionsOfTextFields) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"42", true, 42},  {" -17 ", true, -17}, {"7.00", true, 7},        {"abc", false, 0},
      {"1.5", false, 0}, {"", false, 0},       {"2147483648", false, 0}, {"-2147483648", true, -2147483647 - 1}};
  for (const auto& c : cases) {
    Query q(session_);
    q.SetSQL("select :v as v");
    q.ParamByName("v").SetAsString(c.text);
    q.Open();
    if (c.ok) {
      EXPECT_EQ(q.AsInteger("v"), c.value) << c.text;
    } else {
      try {
        q.AsInteger("v");
        ADD_FAILURE() << "converted: " << c.text;
      } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("is not an integer"), std::string::npos) << e.what();
      }
    }
  }
  Query q(session_);
  q.SetSQL("select 'soon' as v, 3000000000 as big, -5 as small");
  q.Open();
  EXPECT_THROW(q.AsDateTime("v"), DbError);
  EXPECT_THROW(q.AsInteger("big"), DbError);  // a number the database holds, beyond 32 bits
  EXPECT_EQ(q.AsInteger("small"), -5);
}

TEST_P(QueryTest, FailuresRaiseDbErrorNamingWhatFailed) {
  Query q(session_);
  EXPECT_NE(ErrorOf([&] { q.Execute(); }).find("no SQL text"), std::string::npos);
  q.SetSQL("selec oops");
  const std::string syntax = ErrorOf([&] { q.Execute(); });
  EXPECT_NE(syntax.find("selec oops"), std::string::npos) << syntax;    // the statement
  EXPECT_NE(syntax.find("syntax error"), std::string::npos) << syntax;  // the server's own words

  q.SetSQL("select * from no_such_table");
  EXPECT_NE(ErrorOf([&] { q.Open(); }).find("no_such_table"), std::string::npos);

  q.SetSQL("select 1 as a");
  EXPECT_NE(ErrorOf([&] { q.ParamByName("nope"); }).find("'nope' not found"), std::string::npos);
  q.Open();
  EXPECT_NE(ErrorOf([&] { q.AsInteger("b"); }).find("'b' not found"), std::string::npos);
  q.Next();
  EXPECT_NE(ErrorOf([&] { q.AsInteger("a"); }).find("no current row"), std::string::npos);

  q.SetSQL("insert into t (id) values (1)");
  EXPECT_NE(ErrorOf([&] { q.Open(); }).find("returns no rows"), std::string::npos);
  EXPECT_NE(ErrorOf([&] { q.Next(); }).find("not open"), std::string::npos);

  Session idle;
  Query unconnected(idle);
  unconnected.SetSQL("select 1 as a");
  EXPECT_NE(ErrorOf([&] { unconnected.Open(); }).find("not connected"), std::string::npos);
}

TEST_P(QueryTest, ConnectFailureNamesTheDatabaseAndNeverThePassword) {
  Session s;
  s.SetPassword("SeCrEt");
  if (db_->pg()) {
    s.SetServer(SharedPg() + " dbname=no_such_db");
  } else {
    s.SetServer("sqlite:/nonexistent-folder/none.db");
  }
  const std::string message = ErrorOf([&] { s.Connect(); });
  EXPECT_NE(message.find(db_->pg() ? "no_such_db" : "/nonexistent-folder/none.db"), std::string::npos) << message;
  EXPECT_EQ(message.find("SeCrEt"), std::string::npos) << message;
  EXPECT_FALSE(s.Connected());
}

// A statement run again and again (as each letter's procedure call is) follows the schema as it is
// at each run: a trigger another connection adds in between fires from the next run on.
TEST_P(QueryTest, ARepeatedStatementFollowsSchemaChanges) {
  Insert(1, "alpha", "null", 1);
  auto setN = [&](int n) {
    Query q(session_);
    q.SetSQL("update t set n = :n where id = :id");
    q.ParamByName("n").SetAsInteger(n);
    q.ParamByName("id").SetAsInteger(1);
    q.Execute();
  };
  setN(2);
  Session dba;
  dba.SetServer(db_->server());
  dba.Connect();
  for (const char* sql :
       {"create table audit (n integer)",
        !db_->pg() ? "create trigger t_audit after update on t for each row begin "
                     "insert into audit (n) values (new.n); end"
                   : "create rule t_audit as on update to t do also insert into audit (n) values (new.n)"}) {
    Query q(dba);
    q.SetSQL(sql);
    q.Execute();
  }
  setN(3);
  setN(4);
  Query q(session_);
  q.SetSQL("select n from audit order by n");
  q.Open();
  std::vector<int64_t> seen;
  for (; !q.Eof(); q.Next()) seen.push_back(q.AsInteger("n"));
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 4}));
}

// A batch runs in order, across the parts the driver sends it in, and stops at the first statement
// that fails, which its error names; the transaction then holds the statements before it. The
// session stays usable after a failure, whether a row or the text itself was refused.
TEST_P(QueryTest, ExecuteAllRunsABatchInOrderAndStopsAtTheFirstFailure) {
  Exec("create table u (id integer not null)");
  auto batch = [&](const std::vector<std::optional<int>>& ids, const std::string& table = "u") {
    std::vector<std::unique_ptr<Query>> queries;
    std::vector<Query*> pointers;
    for (std::optional<int> id : ids) {
      queries.push_back(std::make_unique<Query>(session_));
      queries.back()->SetSQL("insert into " + table + " (id) values (:id)");
      if (id) queries.back()->ParamByName("id").SetAsInteger(*id);
      pointers.push_back(queries.back().get());
    }
    ExecuteAll(session_, pointers);
  };
  auto stored = [&] {
    Query q(session_);
    q.SetSQL("select id from u order by id");
    q.Open();
    std::vector<int> ids;
    for (; !q.Eof(); q.Next()) ids.push_back(q.AsInteger("id"));
    return ids;
  };

  std::vector<std::optional<int>> many;
  std::vector<int> expected;
  for (int id = 1; id <= 150; ++id) many.push_back(id), expected.push_back(id);
  session_.Begin();
  batch(many);
  session_.Commit();
  EXPECT_EQ(stored(), expected);

  session_.Begin();
  const std::string error = ErrorOf([&] { batch({1001, 1002, std::nullopt, 1004}); });
  EXPECT_NE(error.find("insert into u"), std::string::npos) << error;
  session_.Rollback();
  EXPECT_EQ(stored(), expected);  // nothing of the failed batch stays
  batch({});                      // an empty batch runs nothing

  session_.Begin();
  const std::string refused = ErrorOf([&] { batch({2001, 2002}, "v"); });
  EXPECT_NE(refused.find("insert into v"), std::string::npos) << refused;
  session_.Rollback();
  Exec("create table v (id integer not null)");
  session_.Begin();
  batch({2001, 2002}, "v");
  batch({151, 152});
  session_.Commit();
  expected.insert(expected.end(), {151, 152});
  EXPECT_EQ(stored(), expected);
}

TEST_P(QueryTest, TransactionsCommitAndRollBack) {
  EXPECT_FALSE(session_.InTransaction());  // statements commit on their own
  // Over ODBC a transaction is the driver's to open: a "begin" statement would bypass it.
  auto begin = [&] { db_->odbc() ? session_.Begin() : Exec("begin"); };
  begin();
  EXPECT_TRUE(session_.InTransaction());
  Insert(1, "kept", "null", 0);
  session_.Commit();
  EXPECT_FALSE(session_.InTransaction());
  begin();
  Insert(2, "dropped", "null", 0);
  session_.Rollback();
  EXPECT_FALSE(session_.InTransaction());
  session_.Commit();  // nothing open: nothing to do

  Query q(session_);
  q.SetSQL("select count(*) as c, max(name) as m from t");
  q.Open();
  EXPECT_EQ(q.AsInteger("c"), 1);
  EXPECT_EQ(q.AsString("m"), "kept");
}

TEST_P(QueryTest, CurrentSchemaThatIsNoIdentifierIsRefusedAndNeverSent) {
  Exec("create table x (a integer)");
  Query q(session_);
  q.SetSQL("alter session set current_schema=QVN; drop table x");
  EXPECT_NE(ErrorOf([&] { q.Execute(); }).find("not a plain identifier"), std::string::npos);
  Query check(session_);
  check.SetSQL("select count(*) as c from x");
  check.Open();
  EXPECT_EQ(check.AsInteger("c"), 0);
  if (db_->pg()) {
    EXPECT_TRUE(Contains(db_->ServerLog(), "create table x"));  // the log is read
    EXPECT_FALSE(Contains(db_->ServerLog(), "drop table x"));
  }
}

TEST_P(QueryTest, CurrentSchemaSwitchesWhereTheDatabaseHasSchemas) {
  Query q(session_);
  if (!db_->pg()) {  // no schemas: done without a statement
    q.SetSQL("alter session set current_schema=QVN");
    q.Execute();
    return;
  }
  Exec("create schema other");
  Exec("create table other.only_here (a integer)");
  q.SetSQL("alter session set current_schema=OTHER");
  q.Execute();
  Query r(session_);
  r.SetSQL("select count(*) as c from only_here");
  r.Open();
  EXPECT_EQ(r.AsInteger("c"), 0);
  q.SetSQL("alter session set current_schema=no_such_schema");
  EXPECT_NE(ErrorOf([&] { q.Execute(); }).find("schema \"no_such_schema\" does not exist"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Drivers, QueryTest, AllBackends(), BackendName);

}  // namespace
}  // namespace qvn::db::test

namespace qvn::db::test {
namespace {

std::string ConnectError(const std::string& server) {
  Session s;
  s.SetServer(server);
  try {
    s.Connect();
  } catch (const DbError& e) {
    return e.what();
  }
  return "(connected)";
}

// The server text picks the driver: a URI or key=value string, or the name of a connection service.
TEST(ServerText, UriKeyValueAndServiceNameReachPostgreSQL) {
  EXPECT_NE(ConnectError("").find("TNS setting is empty"), std::string::npos);
  QVN_REQUIRE_PG();
  TestDb db(Backend::PostgreSQL, false);
  const std::string host = std::getenv("QVN_TEST_PG_HOST"), port = std::getenv("QVN_TEST_PG_PORT");
  EXPECT_EQ(ConnectError("postgresql:///" + db.name() + "?host=" + host + "&port=" + port + "&user=postgres"),
            "(connected)");
  EXPECT_EQ(ConnectError("postgres://postgres@127.0.0.1:" + port + "/" + db.name()), "(connected)");
  EXPECT_EQ(ConnectError(db.server()), "(connected)");

  TempDir dir;
  const std::string file = dir.path() + "/pg_service.conf";
  std::ofstream(file) << "[VORANTIK]\nhost=" << host << "\nport=" << port << "\nuser=postgres\ndbname=" << db.name()
                      << "\n";
  setenv("PGSERVICEFILE", file.c_str(), 1);
  EXPECT_EQ(ConnectError("VORANTIK"), "(connected)");
  const std::string missing = ConnectError("NOSUCHALIAS");
  unsetenv("PGSERVICEFILE");
  EXPECT_NE(missing.find("service=NOSUCHALIAS"), std::string::npos) << missing;
  EXPECT_NE(missing.find("NOSUCHALIAS\" not found"), std::string::npos) << missing;
}

}  // namespace
}  // namespace qvn::db::test
