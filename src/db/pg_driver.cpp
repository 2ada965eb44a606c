// The PostgreSQL driver (libpq): one server connection per session, texts as UTF-8, every
// parameter sent as text so that the server infers its type from the statement.
#include <libpq-fe.h>

#include <algorithm>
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
  std::string Describe() const override {
    const int version = PQserverVersion(conn_);
    return "PostgreSQL " + std::to_string(version / 10000) + "." + std::to_string(version % 10000);
  }

  std::unique_ptr<RowSet> Run(const std::string& sql, const std::vector<BoundValue>& values) override {
    const Texts texts(values);
    PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, texts.pointers.data(),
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

  // The statements go out together and their results are read after: one round trip for a batch
  // instead of one per statement (libpq's pipeline mode). A batch is sent in parts small enough
  // that their results always fit the socket's buffers, since nothing is read while sending.
  void RunAll(const std::vector<Statement>& statements) override {
    constexpr size_t kPart = 64;
    for (size_t first = 0; first < statements.size(); first += kPart) {
      const size_t end = std::min(statements.size(), first + kPart);
      if (end - first == 1) {
        Run(statements[first].sql, statements[first].values);
        continue;
      }
      RunPipelined(statements, first, end);
    }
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
  // The values as libpq takes them: texts, a null pointer for NULL.
  struct Texts {
    explicit Texts(const std::vector<BoundValue>& values) : texts(values.size()), pointers(values.size()) {
      for (size_t i = 0; i < values.size(); ++i) {
        const BoundValue& v = values[i];
        if (v.kind == BoundValue::Kind::Null) continue;
        texts[i] = v.kind == BoundValue::Kind::Integer ? std::to_string(v.integer) : v.text;
        pointers[i] = texts[i].c_str();
      }
    }
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
  };

  void RunPipelined(const std::vector<Statement>& statements, size_t first, size_t end) {
    if (PQenterPipelineMode(conn_) != 1) Fail("PostgreSQL pipeline not started", PQerrorMessage(conn_));
    const Statement* failed = nullptr;
    std::string message;
    size_t sent = first;
    for (; sent < end; ++sent) {
      const Texts texts(statements[sent].values);
      if (PQsendQueryParams(conn_, statements[sent].sql.c_str(), static_cast<int>(statements[sent].values.size()),
                            nullptr, texts.pointers.data(), nullptr, nullptr, 0) != 1) {
        failed = &statements[sent];
        message = PQerrorMessage(conn_);
        break;
      }
    }
    bool synced = PQpipelineSync(conn_) == 1;
    if (!synced && !failed) message = PQerrorMessage(conn_);
    // Each statement's results end with a null; after the first failure the server skips the rest,
    // whose results say so.
    for (size_t i = first; i < sent; ++i) {
      while (PGresult* result = PQgetResult(conn_)) {
        if (PQresultStatus(result) == PGRES_FATAL_ERROR && !failed) {
          failed = &statements[i];
          message = PQresultErrorMessage(result);
        }
        PQclear(result);
      }
    }
    bool reachedSync = false;
    while (synced && !reachedSync) {
      PGresult* result = PQgetResult(conn_);
      if (!result) break;  // the connection is gone
      reachedSync = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
      PQclear(result);
    }
    const bool left = PQexitPipelineMode(conn_) == 1;
    if (failed) Fail("PostgreSQL statement failed (" + SqlForMessage(failed->sql) + ")", message.c_str());
    if (!reachedSync || !left) {
      Fail("PostgreSQL pipeline not completed", message.empty() ? PQerrorMessage(conn_) : message.c_str());
    }
  }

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
