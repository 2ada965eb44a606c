// The session pool. Its state lives for the whole process and is never destroyed, so that a
// gateway thread still running at exit never meets a destroyed lock; sessions still listed then
// stay as they are.
#include "db/pool.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/journal.h"

namespace qvn::db {
namespace {

struct Pool {
  std::recursive_mutex PoolLock;  // guards both lists, the marks (each session's Tag) and Settings
  std::mutex QueryLock;           // held for the whole of GetOraQuery; taken after PoolLock
  std::vector<Session*> FreeSessions;
  std::vector<Session*> BusySessions;
  PoolSettings Settings;  // guarded by PoolLock
  std::mutex HookLock;    // guards OraLogHook
  OraLogHook Hook;
};

Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

void Log(const std::string& line) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.HookLock);
  if (pool.Hook) pool.Hook(line);
}

void Remove(std::vector<Session*>& list, Session* session) {
  list.erase(std::remove(list.begin(), list.end(), session), list.end());
}

// Step 2: disconnect and destroy every idle session marked for disposal.
void PurgeMarked(Pool& pool) {
  size_t i = 0;
  while (i < pool.FreeSessions.size()) {
    try {
      Session* session = pool.FreeSessions[i];
      if (session->Tag != kSessionMarkedForDisposal) {
        ++i;
        continue;
      }
      pool.FreeSessions.erase(pool.FreeSessions.begin() + static_cast<std::ptrdiff_t>(i));
      try {
        session->Disconnect();
      } catch (const std::exception& e) {
        Log(std::string("Database Error. Marked Session Disconnect Failed. Message=") + e.what());
      }
      delete session;
    } catch (const std::exception& e) {
      Log(std::string("Database Error. Free Marked Oracle Session. Message=") + e.what());
    }
  }
}

// Step 3.4: switch a new session to the configured schema; a failure only leaves a log line.
// PoolLock is held.
void SetCurrentSchema(Session* session) {
  const std::string& schema = ThePool().Settings.CurrentSchema;
  if (schema.empty()) return;
  try {
    std::unique_ptr<Query> query = GetOraQuery(session);
    if (!query) throw DbError("Can't get Query resource.");
    query->SetSQL("alter session set current_schema=" + schema);
    query->Execute();
  } catch (const std::exception& e) {
    Log(std::string("Database Error. Get Database. Set Current Schema Failed. Message=") + e.what());
  }
}

// A reused session whose database file was deleted or replaced is reopened at the path, so that no
// outcome is ever written into a file that is gone. Raises DbError when the reopen fails.
void ReopenIfOutdated(Session* session) {
  std::string why = session->Outdated();
  if (why.empty()) return;
  WriteJournal("Database Error. Get Database. " + why + " Reopening the session.");
  session->Disconnect();
  session->Connect();
  SetCurrentSchema(session);
}

// Step 4: check a reused session with a cheap query; reconnect it once when the check fails.
void CheckOrReconnect(Session* session) {
  std::unique_ptr<Query> query = GetOraQuery(session);
  if (!query) throw DbError("Can't get Query resource.");
  try {
    query->SetSQL("select 1 from dual");
    query->Execute();
    query->Close();
  } catch (const std::exception&) {
    Log("Database Error. Get Database. Oracle connection lost. Trying to reconnect.");
    try {
      session->Disconnect();
    } catch (const std::exception& e) {
      Log(std::string("Database Error. Disconnect failed. Oracle Session aborted. Message: ") + e.what());
    }
    query.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Log("Connecting to Oracle ... ");
    session->Connect();
    Log("Operation successfull.");
    // A new connection starts in the user's default schema: switch it as a new session is
    // switched, or every later statement of this session misses its tables.
    SetCurrentSchema(session);
  }
}

}  // namespace

Session* GetOraSession() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.PoolLock);
  Session* result = nullptr;
  try {
    PurgeMarked(pool);
    if (pool.FreeSessions.empty()) {
      result = new Session;
      pool.BusySessions.push_back(result);
      result->Tag = kSessionMarkedForDisposal;
      const PoolSettings& s = pool.Settings;
      result->SetUsername(s.User);
      result->SetPassword(s.Password);
      result->SetServer(s.Server);
      result->Connect();
      result->Tag = kSessionUnmarked;
      SetCurrentSchema(result);
    } else {
      result = pool.FreeSessions.front();
      pool.FreeSessions.erase(pool.FreeSessions.begin());
      pool.BusySessions.push_back(result);
      ReopenIfOutdated(result);
      CheckOrReconnect(result);
    }
  } catch (const std::exception& e) {
    Log(std::string("Database Error. Get Database. ") + e.what());
    if (result) {
      result->Tag = kSessionMarkedForDisposal;
      ReleaseOraSession(result);
      result = nullptr;
    }
  }
  return result;
}

void ReleaseOraSession(Session* session) {
  if (!session) return;
  Pool& pool = ThePool();
  std::lock_guard lock(pool.PoolLock);
  try {
    Remove(pool.BusySessions, session);
    if (std::find(pool.FreeSessions.begin(), pool.FreeSessions.end(), session) == pool.FreeSessions.end())
      pool.FreeSessions.push_back(session);
  } catch (const std::exception& e) {
    Log(std::string("Database Error. Release Oracle Session. ") + e.what());
  }
}

std::unique_ptr<Query> GetOraQuery(Session* session) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.QueryLock);
  try {
    if (!session) throw DbError("no session");
    return std::make_unique<Query>(*session);
  } catch (const std::exception& e) {
    Log(std::string("Database Error. Get Query. Message=") + e.what());
    return nullptr;
  }
}

void SetPoolSettings(PoolSettings settings) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.PoolLock);
  pool.Settings = std::move(settings);
}

PoolSettings CurrentPoolSettings() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.PoolLock);
  return pool.Settings;
}

void SetOraLogHook(OraLogHook hook) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.HookLock);
  pool.Hook = std::move(hook);
}

std::vector<Session*> FreeOraSessions() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.PoolLock);
  return pool.FreeSessions;
}

std::vector<Session*> BusyOraSessions() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.PoolLock);
  return pool.BusySessions;
}

void CloseIdleOraSessions() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.PoolLock);
  for (Session* session : pool.FreeSessions) {
    session->Disconnect();
    delete session;
  }
  pool.FreeSessions.clear();
}

}  // namespace qvn::db
