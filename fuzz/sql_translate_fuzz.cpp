// The SQL translation over any text, for both dialects: it translates or raises DbError, and every
// parameter it binds is one the text names.
#include "base/text.h"
#include "db/database.h"
#include "db/sql_translate.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> named = qvn::db::FindParams(sql);
  auto isNamed = [&](const std::string& p) {
    for (const std::string& n : named)
      if (qvn::SameText(n, p)) return true;
    return false;
  };
  for (qvn::db::Dialect dialect : {qvn::db::Dialect::SQLite, qvn::db::Dialect::PostgreSQL}) {
    try {
      qvn::db::Translation t = qvn::db::Translate(sql, dialect);
      for (const std::string& p : t.params) FUZZ_CHECK(isNamed(p));
      if (!t.result.empty()) FUZZ_CHECK(isNamed(t.result));
    } catch (const qvn::db::DbError&) {
    }
  }
  return 0;
}
