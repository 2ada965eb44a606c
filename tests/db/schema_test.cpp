// The reference schemas with their demo data, driven through the daemon's exact SQL texts.
#include <gtest/gtest.h>

#include <set>

#include "db/database.h"
#include "support/cp1251_text.h"
#include "support/test_db.h"

namespace qvn::db::test {
using namespace ::qvn::test;  // the shared test helpers
namespace {

// Each test gets its own TestDb for the Backend parameter, built with the reference schema and the
// demo rows the tests below rely on, and one connected Session that every helper shares.
class SchemaTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QVN_REQUIRE_BACKEND(GetParam());
    db_ = std::make_unique<TestDb>(GetParam(), true);
    session_.SetServer(db_->server());
    session_.Connect();
    // The schema switch is sent exactly as the daemon sends it. Translate turns it into no
    // statement on SQLite and into a search_path change on PostgreSQL.
    Run("alter session set current_schema=QVN");
  }

  // Runs a text that has no parameters and no rows to read; nothing is committed here.
  void Run(const std::string& sql) {
    Query q(session_);
    q.SetSQL(sql);
    q.Execute();
  }
  // Binds every named integer, and binds p_qvn_password only when password is non-empty, so an
  // empty password leaves that parameter unbound. The commit comes last, so a throwing Execute
  // never reaches it.
  void Call(const std::string& sql, std::vector<std::pair<std::string, int>> ints, const std::string& password = "") {
    Query q(session_);
    q.SetSQL(sql);
    q.Prepare();
    for (const auto& [name, value] : ints) q.ParamByName(name).SetAsInteger(value);
    if (!password.empty()) q.ParamByName("p_qvn_password").SetAsString(password);
    q.Execute();
    session_.Commit();
  }
  // client_id -> the view's row as texts, in column order.
  std::map<int, std::vector<std::string>> View() {
    Query q(session_);
    q.SetSQL("select * from v_qvn_logins_for_mail");
    q.Open();
    // Each row's texts are appended under its client_id in FieldNames order, so index 9 is pass
    // and 11 is pass_unknown. Two rows with one client_id would end up in one vector of twice the
    // length.
    std::map<int, std::vector<std::string>> rows;
    for (; !q.Eof(); q.Next())
      for (const auto& f : q.FieldNames()) rows[q.AsInteger("client_id")].push_back(q.AsString(f));
    return rows;
  }
  // RESULT is declared as text of the given size before Execute. The default 255 leaves room for
  // the password, while a smaller size makes Execute throw instead of cutting the text.
  std::string NewPassword(int size = 255) {
    Query q(session_);
    q.SetSQL("begin :RESULT := qvn_utils.generate_new_password; end;");
    q.Prepare();
    q.ParamByName("RESULT").SetDataType(db::ParamType::Text);
    q.ParamByName("RESULT").SetSize(size);
    q.Execute();
    return q.ParamByName("RESULT").AsString();
  }

  std::unique_ptr<TestDb> db_;
  Session session_;
};

TEST_P(SchemaTest, LoginViewHasTheFourteenColumnsAndTheDemoClients) {
  Query q(session_);
  q.SetSQL("select * from v_qvn_logins_for_mail");
  q.Open();
  // The whole column list is compared, so an added, missing or reordered column fails here.
  EXPECT_EQ(q.FieldNames(),
            (std::vector<std::string>{"client_id", "emitent_number", "filial_number", "wbc_petrol_id",
                                      "wbc_petrol_type_id", "clientislnr", "clientisbonus", "email", "wbl_login_md5",
                                      "pass", "wbc_name", "pass_unknown", "describe_date_end", "login_id"}));
  std::map<int, std::string> names;
  for (; !q.Eof(); q.Next()) {
    const int id = q.AsInteger("client_id");
    names[id] = q.AsString("WBC_NAME");
    for (const char* f : {"emitent_number", "filial_number", "wbc_petrol_id", "wbc_petrol_type_id", "clientislnr",
                          "clientisbonus", "pass_unknown", "login_id"})
      q.AsInteger(f);  // every integer column reads as one
    q.AsDateTime("describe_date_end");
    if (id == 1001) {
      EXPECT_EQ(q.AsString("pass"), "Rm7kq2Tz");
      EXPECT_EQ(q.AsDateTime("describe_date_end"), (DateTime{2027, 6, 30, 0, 0, 0}));
    }
    if (id == 1002) {  // unknown password
      EXPECT_EQ(q.AsInteger("pass_unknown"), 1);
      EXPECT_TRUE(q.IsNull("pass"));
      EXPECT_TRUE(q.IsNull("describe_date_end"));
    }
    if (id == 1003) {
      EXPECT_EQ(q.AsString("email"), "office@azs-service.example; buh@azs-service.example");
    }
    if (id == 1004) {  // no login: nulls read as 0 and empty text
      EXPECT_TRUE(q.IsNull("login_id"));
      EXPECT_EQ(q.AsInteger("login_id"), 0);
      EXPECT_EQ(q.AsString("wbl_login_md5"), "");
    }
  }
  // The map is compared whole: exactly clients 1001 to 1005 with one name each, and 1004 is listed
  // although it has no login.
  EXPECT_EQ(names, (std::map<int, std::string>{{1001, W("ООО \"Ромашка\"")},
                                               {1002, W("Петров Пётр Петрович")},
                                               {1003, W("АЗС-Сервис")},
                                               {1004, W("Сидорова Анна Викторовна")},
                                               {1005, W("ТК «Вектор»")}}));
}

TEST_P(SchemaTest, ConfigurationRowsAndDualAnswerTheWorkersTexts) {
  Query q(session_);
  q.SetSQL("SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'");
  q.Open();
  // This switch is 1 with the demo data, while a database without the demo keeps the default 0.
  EXPECT_EQ(q.AsInteger("param_val"), 1);
  q.SetSQL("SELECT param_val FROM v_qvn_configs WHERE  param_name = 'ADV_PASS_SECUR'");
  q.Open();
  EXPECT_EQ(q.AsString("param_val"), "0");
  // Even through Execute this statement yields a row, so Eof is false. The text reaches every
  // dialect unchanged, so dual has to exist in the schema.
  q.SetSQL("select 1 from dual");
  q.Execute();
  EXPECT_FALSE(q.Eof());
}

// A production database (create-db --no-demo) has no clients but both switches at their defaults.
TEST_P(SchemaTest, WithoutTheDemoTheSwitchesHaveTheirDefaults) {
  // This database is built beside the fixture's one with the demo rows off and is reached through
  // its own Session.
  TestDb production(GetParam(), /*reference_schema=*/true, /*demo=*/false);
  Session session;
  session.SetServer(production.server());
  session.Connect();
  Query q(session);
  q.SetSQL("alter session set current_schema=QVN");
  q.Execute();
  std::map<std::string, std::string> switches;
  q.SetSQL("SELECT param_name, param_val FROM v_qvn_configs");
  // Every configuration row goes into the map, so an extra or missing switch fails the comparison.
  for (q.Open(); !q.Eof(); q.Next()) switches[q.AsString("param_name")] = q.AsString("param_val");
  EXPECT_EQ(switches, (std::map<std::string, std::string>{{"ADV_PASS_SECUR", "0"}, {"TYPE_BLOCK_DESCRIBE", "0"}}));
  q.SetSQL("SELECT COUNT(*) AS n FROM clients");
  q.Open();
  EXPECT_EQ(q.AsInteger("n"), 0);
}

TEST_P(SchemaTest, GeneratedPasswordsAreRandomAndFitTheirParameter) {
  std::set<std::string> seen;
  // Twenty draws are made, each must be 14 characters from an alphabet without I, O, 0 and 1, and
  // all twenty must be distinct.
  for (int i = 0; i < 20; ++i) {
    const std::string p = NewPassword();
    EXPECT_EQ(p.size(), 14u);
    EXPECT_EQ(p.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 20u);
  // A result longer than the parameter's size is an error, never a cut password.
  EXPECT_THROW(NewPassword(8), DbError);
}

TEST_P(SchemaTest, UpdatePassLoginStoresATemporaryPassword) {
  const std::string sql = "begin qvn_utils.update_pass_login(:p_qvn_id, :p_qvn_password, :p_is_temp_password); end;";
  // Login 2002 belongs to client 1002, whose demo password is unknown; after the call the view
  // shows the new password and pass_unknown turns 0.
  Call(sql, {{"p_qvn_id", 2002}, {"p_is_temp_password", 1}}, W("Нов9Pass"));
  const auto row = View().at(1002);
  EXPECT_EQ(row[9], W("Нов9Pass"));  // pass
  EXPECT_EQ(row[11], "0");           // pass_unknown
  Query q(session_);
  // is_temp_password is not a view column, so it is read from logins, which is qualified with qvn
  // on PostgreSQL only.
  q.SetSQL(db_->pg() ? "select is_temp_password from qvn.logins where login_id = 2002"
                     : "select is_temp_password from logins where login_id = 2002");
  q.Open();
  EXPECT_EQ(q.AsInteger("is_temp_password"), 1);
  EXPECT_THROW(Call(sql, {{"p_qvn_id", 99}, {"p_is_temp_password", 1}}, "x"), DbError);
}

TEST_P(SchemaTest, UpdStatusDropsTheClientFromTheViewAndUpdErrorMailRecordsTheCode) {
  Call("begin qvn_utils.upd_status(:pWBC_ID); end;", {{"pWBC_ID", 1003}});
  Call("begin qvn_utils.upd_status(:pWBC_ID); end;", {{"pWBC_ID", 1003}});  // second address, same client
  Call("begin qvn_utils.upd_error_mail(:code_err, :pWBC_ID); end;", {{"code_err", 550}, {"pWBC_ID", 1002}});
  const auto view = View();
  EXPECT_EQ(view.count(1003), 0u);  // mailed: not mailed again
  EXPECT_EQ(view.count(1002), 0u);  // failed: waits out its backoff (retry_schedule_test.cpp)
  EXPECT_EQ(view.size(), 3u);

  Query q(session_);
  q.SetSQL("select client_id, code_err, recorded_at from mail_results order by result_id");
  q.Open();
  std::vector<std::pair<int, int>> results;
  for (; !q.Eof(); q.Next()) {
    // -1 marks a null code_err, because AsInteger alone would read the null as 0 and hide the
    // difference.
    results.emplace_back(q.AsInteger("client_id"), q.IsNull("code_err") ? -1 : q.AsInteger("code_err"));
    EXPECT_GE(q.AsDateTime("recorded_at").year, 2024);
  }
  // Results come in call order: two successes for 1003, then 1002 with 550.
  EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{1003, -1}, {1003, -1}, {1002, 550}}));
  // An unknown client makes upd_status fail, and the failed call leaves no transaction open.
  EXPECT_THROW(Call("begin qvn_utils.upd_status(:pWBC_ID); end;", {{"pWBC_ID", 42}}), DbError);
  EXPECT_FALSE(session_.InTransaction());
}

// One instantiation is made per backend from AllBackends, each named by BackendName.
INSTANTIATE_TEST_SUITE_P(Drivers, SchemaTest, AllBackends(), BackendName);

}  // namespace
}  // namespace qvn::db::test
