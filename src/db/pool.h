// The process-wide pool of connected database sessions shared by the worker and the gateways.
// Nothing here raises: failures answer "none" and leave diagnostic lines for the log hook.
// Locks: a re-entrant PoolLock guards both session lists and the marks (Session::Tag) and is held
// across the connect, the check query and the reconnect; QueryLock is held by GetOraQuery and is
// taken after PoolLock when both are needed. Connection parameters come from qvn::gSettings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"

namespace qvn::db {

// A connected session owned by the caller until ReleaseOraSession, or nullptr when none can be had.
Session* GetOraSession();
// Gives a session back (nullptr is ignored). Destroy the session's queries first.
void ReleaseOraSession(Session* session);
// A new query bound to the session, or nullptr.
std::unique_ptr<Query> GetOraQuery(Session* session);

// Receives every diagnostic line of the pool; none is installed by default.
using OraLogHook = std::function<void(const std::string& line)>;
void SetOraLogHook(OraLogHook hook);

// Copies of the two lists, for tests and diagnostics.
std::vector<Session*> FreeOraSessions();
std::vector<Session*> BusyOraSessions();
// Disconnects and destroys every idle session (busy ones are left alone): lets a test, or a
// stopping service, start the next acquisition from an empty pool.
void CloseIdleOraSessions();

}  // namespace qvn::db
