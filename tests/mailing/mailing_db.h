// A mailing database for one test, made from the reference schema (without the demo data) on
// SQLite or on the shared PostgreSQL cluster, with the session pool pointed at it. The daemon's
// settings and the pool's are restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"
#include "db/database.h"
#include "db/pool.h"
#include "support/test_db.h"

namespace qvn::test {

class MailingDb {
 public:
  explicit MailingDb(Backend backend)
      : db_(backend, /*reference_schema=*/true, /*demo=*/false),
        saved_(gSettings),
        savedPool_(db::CurrentPoolSettings()) {
    db::CloseIdleOraSessions();
    const std::string user = db_.pg() ? "postgres" : "";
    db::SetPoolSettings({.Server = db_.server(), .User = user, .CurrentSchema = "QVN"});
    admin_.SetServer(db_.server());
    admin_.SetUsername(user);
    admin_.Connect();
    Exec("alter session set current_schema=QVN");
    // create-db --no-demo inserts the switches at their defaults; each test sets the ones it needs.
    Exec("delete from qvn_configs");
  }
  ~MailingDb() {
    db::CloseIdleOraSessions();
    admin_.Disconnect();
    gSettings = saved_;
    db::SetPoolSettings(savedPool_);
  }

  bool pg() const { return db_.pg(); }

  void Exec(const std::string& sql) {
    db::Query query(admin_);
    query.SetSQL(sql);
    query.Execute();
  }
  // The column "v" of the first row, as text; nothing when there is no row or it is null.
  std::optional<std::string> Value(const std::string& sql) {
    db::Query query(admin_);
    query.SetSQL(sql);
    query.Open();
    if (query.Eof() || query.IsNull("v")) return std::nullopt;
    return query.AsString("v");
  }
  int Count(const std::string& sql) { return std::stoi(Value(sql).value_or("-1")); }

  void Config(const std::string& name, const std::string& value) {
    db::Query query(admin_);
    query.SetSQL("insert into qvn_configs (param_name, param_val) values (:n, :v)");
    query.ParamByName("n").SetAsString(name);
    query.ParamByName("v").SetAsString(value);
    query.Execute();
  }
  // A client with an optional login and any number of addresses. date: "YYYY-MM-DD HH:MM:SS" or empty.
  void Client(int id, const std::string& name, const std::string& date = "", int type = 1) {
    db::Query query(admin_);
    query.SetSQL(
        "insert into clients (client_id, emitent_number, filial_number, wbc_petrol_id, wbc_petrol_type_id, "
        "clientislnr, clientisbonus, wbc_name, describe_date_end) values (:id, 12, 3, :petrol, :type, 0, 0, :name, " +
        (date.empty() ? std::string("null") : (pg() ? "timestamp '" : "'") + date + "'") + ")");
    query.ParamByName("id").SetAsInteger(id);
    query.ParamByName("petrol").SetAsInteger(50000 + id);
    query.ParamByName("type").SetAsInteger(type);
    query.ParamByName("name").SetAsString(name);
    query.Execute();
  }
  void Login(int login_id, int client_id, const std::string& login, const std::optional<std::string>& pass,
             int pass_unknown = 0) {
    db::Query query(admin_);
    query.SetSQL(
        "insert into logins (login_id, client_id, wbl_login_md5, pass, pass_unknown) values (:lid, :cid, :login, " +
        std::string(pass ? ":pass" : "null") + ", :unknown)");
    query.ParamByName("lid").SetAsInteger(login_id);
    query.ParamByName("cid").SetAsInteger(client_id);
    query.ParamByName("login").SetAsString(login);
    if (pass) query.ParamByName("pass").SetAsString(*pass);
    query.ParamByName("unknown").SetAsInteger(pass_unknown);
    query.Execute();
  }
  void Email(int client_id, const std::string& email) {
    db::Query query(admin_);
    query.SetSQL("insert into client_emails (client_id, email) values (:cid, :email)");
    query.ParamByName("cid").SetAsInteger(client_id);
    query.ParamByName("email").SetAsString(email);
    query.Execute();
  }
  // Makes qvn_utils.generate_new_password answer the given SQL expression.
  void PasswordFunctionAnswers(const std::string& expression) {
    if (pg()) {
      Exec("create or replace function qvn_utils.generate_new_password() returns varchar language sql as $$ select " +
           expression + "::varchar $$");
    } else {
      Exec("drop view \"qvn_utils.generate_new_password\"");
      Exec("create view \"qvn_utils.generate_new_password\" as select " + expression + " as result");
    }
  }
  // Replaces the view of pending logins with the given select.
  void PendingView(const std::string& select) {
    Exec("drop view v_qvn_logins_for_mail");
    Exec("create view v_qvn_logins_for_mail as " + select);
  }

 private:
  TestDb db_;
  Settings saved_;
  db::PoolSettings savedPool_;
  db::Session admin_;
};

}  // namespace qvn::test
