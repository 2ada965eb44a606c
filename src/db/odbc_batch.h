// A run of one prepared ODBC statement over many value sets at once: ODBC's parameter arrays, bound
// column by column, so that a driver that sends them together (psqlODBC does, in chunks) needs a
// round trip per chunk instead of one per statement.
#pragma once

#include <sql.h>

#include <string>
#include <vector>

#include "db/driver.h"

namespace qvn::db::odbc {

// Binds and executes `stmt` (prepared from `statements[first].sql`) for statements [first, end),
// which share that text. False when the driver takes no parameter arrays (nothing was run then).
// Raises DbError, naming the statement, when any value set fails. Leaves the statement as it
// found it: one value set, no parameters bound, no cursor.
bool RunArray(SQLHSTMT stmt, const std::vector<Statement>& statements, size_t first, size_t end);

// The text that inserts `rows` value sets at once for `sql`, an INSERT ending in one "VALUES (?, ...)"
// tuple of markers only; empty for any other text, or a tuple without markers.
std::string ManyRowsInsert(const std::string& sql, size_t rows);

}  // namespace qvn::db::odbc
