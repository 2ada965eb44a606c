// A password inside the TNS text never reaches the tools' output.
#include <gtest/gtest.h>

#include "service/tool_setup.h"

namespace qvn {
namespace {

// Each pair is a TNS text and what MaskedServer must show for it. Passwords written as key=value
// (upper or lower case, quoted or bare), as URL credentials, as a query parameter or as a braced
// ODBC value become ****. Texts without a password, or with a key that only begins with
// "password", pass unchanged.
TEST(MaskedServer, HidesThePasswordOfEveryForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"sqlite:qvn.db", "sqlite:qvn.db"},
      {"host=db port=5432 password=s3cret dbname=qvn", "host=db port=5432 password=**** dbname=qvn"},
      {"password = 'a b\\' c' host=db", "password = **** host=db"},
      {"host=db PASSWORD=s3cret", "host=db PASSWORD=****"},
      {"host=db passwordx=1", "host=db passwordx=1"},
      {"postgresql://qvn:s3cret@db:5432/qvn", "postgresql://qvn:****@db:5432/qvn"},
      {"postgres://qvn@db/qvn?password=s3cret&sslmode=require", "postgres://qvn@db/qvn?password=****&sslmode=require"},
      {"QVNDB", "QVNDB"},
      {"odbc:DSN=qvn;UID=qvn;PWD={s3;cr}}et};DBQ=db:1521/SVC", "odbc:DSN=qvn;UID=qvn;PWD=****;DBQ=db:1521/SVC"},
      {"ODBC:Driver={PostgreSQL Unicode};Password=s3cret", "ODBC:Driver={PostgreSQL Unicode};Password=****"},
  };
  // The TNS text is streamed into the failure message, so a broken case names itself.
  for (const auto& [tns, shown] : cases) EXPECT_EQ(MaskedServer(tns), shown) << tns;
}

}  // namespace
}  // namespace qvn
