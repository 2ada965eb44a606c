#include "mailing/worker_config.h"

#include <charconv>
#include <memory>
#include <string>

#include "base/text.h"
#include "db/pool.h"

namespace qvn {
namespace {

// param_val of the first row the query returns, or nothing on any failure.
std::optional<std::string> ReadConfig(db::Session* session, const char* sql) {
  try {
    std::unique_ptr<db::Query> query = db::GetOraQuery(session);
    if (!query) return std::nullopt;
    query->SetSQL(sql);
    query->Open();
    if (query->Eof() || query->IsNull("param_val")) return std::nullopt;
    return query->AsString("param_val");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// TYPE_BLOCK_DESCRIBE as an integer; -1 (no block-date line) when it cannot be had.
int32_t ReadBlockDescribeMode(db::Session* session) {
  std::optional<std::string> text =
      ReadConfig(session, "SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'");
  if (!text) return -1;
  std::string value(Trim(*text));
  int32_t mode = -1;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mode);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return -1;
  return mode;
}

// ADV_PASS_SECUR: a new password with every letter when the value is "1".
bool ReadAdvPassSecur(db::Session* session) {
  std::optional<std::string> text =
      ReadConfig(session, "SELECT param_val FROM v_qvn_configs WHERE  param_name = 'ADV_PASS_SECUR'");
  return text && *text == "1";
}

}  // namespace

std::optional<Configuration> ReadConfiguration() {
  db::SessionLease session;
  if (!session) return std::nullopt;
  Configuration config;
  config.blockDescribeMode = ReadBlockDescribeMode(session.get());
  config.advPassSecur = ReadAdvPassSecur(session.get());
  return config;
}

}  // namespace qvn
