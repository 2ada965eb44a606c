// The one place where the system's SQL texts are rewritten for a driver's dialect: named
// parameters become placeholders, the session schema switch and the PL/SQL call and function
// blocks become what each database can run. Everything else passes unchanged. Oracle runs the
// texts as they stand: only its parameters become placeholders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn::db {

enum class Dialect { SQLite, PostgreSQL, Oracle };

// How a driver writes placeholders: numbered ($1 or ?1; a name used twice is one placeholder), or
// positional "?" as ODBC takes them (a name used twice is bound twice).
enum class Placeholders { Numbered, Positional };

// Named parameters (":name") in order of first appearance; names match without regard to case.
// Quoted texts, quoted identifiers, comments, "::" casts and ":=" are not parameters.
std::vector<std::string> FindParams(std::string_view sql);

// True for a plain identifier: an ASCII letter or "_", then letters, digits, "_" or "$"; at most 63.
bool IsPlainIdentifier(std::string_view text);

struct Translation {
  std::string sql;                  // what the driver runs; empty: nothing to run
  std::vector<std::string> params;  // the parameter bound to placeholder 1, 2, ...
  // A function block: the parameter that receives the value. On Oracle it is also among `params`,
  // an output placeholder; elsewhere the value is the first column of the first row.
  std::string result;
};

// Rewrites one statement or block. Raises DbError for a schema that is not a plain identifier
// (nothing is run then) and for a block the dialect cannot express.
// Oracle's placeholders are always positional.
Translation Translate(std::string_view sql, Dialect dialect, Placeholders placeholders = Placeholders::Numbered);

}  // namespace qvn::db
