// The PostgreSQL driver (libpq): one server connection per session, texts as UTF-8, every
// parameter sent as text so that the server infers its type from the statement.
#include <libpq-fe.h>

#include <cctype>

#include "base/cp1251.h"
#include "db/database.h"
#include "db/driver.h"

namespace qvn::db {
namespace {

// One line for the journal out of a multi-line server message.
std::string OneLine(const char* text) {
  std::string out;
  bool space = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += *p;
  }
  return out.empty() ? "no message from the server" : out;
}

[[noreturn]] void Fail(const std::string& what, const char* server_message) {
  throw DbError(Utf8ToCp1251(what + ": " + OneLine(server_message)));
}

class PgRows : public RowSet {
 public:
  explicit PgRows(PGresult* result) : result_(result), rows_(PQntuples(result)) {}
  ~PgRows() override { PQclear(result_); }

  int Columns() const override { return PQnfields(result_); }
  std::string_view ColumnName(int column) const override { return PQfname(result_, column); }
  bool Eof() const override { return row_ >= rows_; }
  void Next() override {
    if (row_ < rows_) ++row_;
  }
  void Rewind() override { row_ = 0; }
  bool IsNull(int column) const override { return PQgetisnull(result_, row_, column) != 0; }
  std::string_view Text(int column) const override {
    return {PQgetvalue(result_, row_, column), static_cast<size_t>(PQgetlength(result_, row_, column))};
  }

 private:
  PGresult* result_;
  int rows_;
  int row_ = 0;
};

class PgDriver : public Driver {
 public:
  PgDriver(const std::string& server, const std::string& user, const std::string& password) {
    const bool conninfo = server.starts_with("postgresql://") || server.starts_with("postgres://") ||
                          server.find('=') != std::string::npos;
    // Later entries override earlier ones: the server text may set its own timeout, while the
    // settings' user and password win over the server text.
    std::vector<const char*> keys = {"connect_timeout", conninfo ? "dbname" : "service"};
    std::vector<const char*> values = {"10", server.c_str()};
    if (!user.empty()) keys.push_back("user"), values.push_back(user.c_str());
    if (!password.empty()) keys.push_back("password"), values.push_back(password.c_str());
    keys.insert(keys.end(), {"client_encoding", "application_name", nullptr});
    values.insert(values.end(), {"UTF8", "qvnmd", nullptr});
    conn_ = PQconnectdbParams(keys.data(), values.data(), conninfo ? 1 : 0);
    if (!conn_) throw DbError("Cannot connect to PostgreSQL: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string what = "Cannot connect to PostgreSQL server \"" + Describe(server, conninfo) + "\"";
      const std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      Fail(what, message.c_str());
    }
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    try {
      Exec("SET datestyle TO ISO", "PostgreSQL session setup failed");
    } catch (...) {
      PQfinish(conn_);
      throw;
    }
  }
  ~PgDriver() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::PostgreSQL; }

  std::unique_ptr<RowSet> Run(const std::string& sql, const std::vector<BoundValue>& values) override {
    std::vector<std::string> texts(values.size());
    std::vector<const char*> pointers(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const BoundValue& v = values[i];
      if (v.kind == BoundValue::Kind::Null) continue;
      texts[i] = v.kind == BoundValue::Kind::Integer ? std::to_string(v.integer) : v.text;
      pointers[i] = texts[i].c_str();
    }
    PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, pointers.data(),
                                    nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK && PQnfields(result) > 0) return std::make_unique<PgRows>(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      PQclear(result);
      return nullptr;
    }
    const std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_);
    PQclear(result);
    Fail("PostgreSQL statement failed (" + SqlForMessage(sql) + ")", message.c_str());
  }

  void Begin() override { Exec("BEGIN", "PostgreSQL transaction not started"); }
  bool InTransaction() override {
    const PGTransactionStatusType s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
  }
  void Commit() override {
    if (InTransaction()) Exec("COMMIT", "PostgreSQL commit failed");
  }
  void Rollback() override {
    if (InTransaction()) Exec("ROLLBACK", "PostgreSQL rollback failed");
  }

 private:
  void Exec(const char* sql, const std::string& what) {
    PGresult* result = PQexec(conn_, sql);
    if (PQresultStatus(result) == PGRES_COMMAND_OK) {
      PQclear(result);
      return;
    }
    const std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_);
    PQclear(result);
    Fail(what, message.c_str());
  }

  // Where the connection went, without the password a connection string may hold.
  std::string Describe(const std::string& server, bool conninfo) const {
    if (!conninfo) return "service=" + server;
    std::string out = "dbname=" + std::string(PQdb(conn_) ? PQdb(conn_) : "");
    if (const char* host = PQhost(conn_); host && *host) out += std::string(" host=") + host;
    if (const char* port = PQport(conn_); port && *port) out += std::string(" port=") + port;
    return out;
  }

  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<Driver> ConnectPostgres(const std::string& server, const std::string& user,
                                        const std::string& password) {
  return std::make_unique<PgDriver>(server, user, password);
}

}  // namespace qvn::db
