// The session pool. Its state lives for the whole process and is never destroyed, so that a
// thread still recording at exit never meets a destroyed lock; sessions still listed then
// stay as they are.
#include "db/pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/journal.h"

namespace qvn::db {
namespace {

using Clock = std::chrono::steady_clock;

// Idle sessions kept however long they wait.
constexpr size_t kKeptIdle = 2;

struct Pool {
  std::recursive_mutex PoolLock;             // guards the lists, the marks (each session's Tag), LastUsed, Settings
  std::condition_variable_any SessionFreed;  // with PoolLock: a session came back or was closed
  std::mutex QueryLock;                      // held for the whole of GetOraQuery; taken after PoolLock
  std::vector<Session*> FreeSessions;        // the most recently released last
  std::vector<Session*> BusySessions;
  std::unordered_map<Session*, Clock::time_point> LastUsed;  // when each free session came back
  PoolSettings Settings;
  std::mutex HookLock;  // guards OraLogHook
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

// Disconnects and destroys every idle session marked for disposal.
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
      pool.LastUsed.erase(session);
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

// Closes the idle sessions beyond the first few that have not been used for the idle limit; the
// oldest are at the front. PoolLock is held; they are disconnected after it is let go.
std::vector<Session*> TakeLongIdle(Pool& pool) {
  std::vector<Session*> closed;
  const auto now = Clock::now();
  while (pool.FreeSessions.size() > kKeptIdle) {
    Session* oldest = pool.FreeSessions.front();
    auto used = pool.LastUsed.find(oldest);
    if (used != pool.LastUsed.end() && now - used->second < pool.Settings.IdleLimit) break;
    pool.FreeSessions.erase(pool.FreeSessions.begin());
    pool.LastUsed.erase(oldest);
    closed.push_back(oldest);
  }
  return closed;
}

void Destroy(const std::vector<Session*>& sessions) {
  for (Session* session : sessions) {
    try {
      session->Disconnect();
    } catch (const std::exception& e) {
      Log(std::string("Database Error. Idle Session Disconnect Failed. Message=") + e.what());
    }
    delete session;
  }
}

// Switches a new session to the configured schema; a failure only leaves a log line.
void SetCurrentSchema(Session* session, const std::string& schema) {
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
void ReopenIfOutdated(Session* session, const std::string& schema) {
  std::string why = session->Outdated();
  if (why.empty()) return;
  WriteJournal("Database Error. Get Database. " + why + " Reopening the session.");
  session->Disconnect();
  session->Connect();
  SetCurrentSchema(session, schema);
}

// Checks a reused session with a cheap query; reconnects it once when the check fails.
void CheckOrReconnect(Session* session, const std::string& schema) {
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
    SetCurrentSchema(session, schema);
  }
}

}  // namespace

Session* GetOraSession() {
  Pool& pool = ThePool();
  std::unique_lock lock(pool.PoolLock);
  Session* result = nullptr;
  std::vector<Session*> longIdle;
  try {
    PurgeMarked(pool);
    longIdle = TakeLongIdle(pool);
    const PoolSettings settings = pool.Settings;
    auto full = [&] {
      return pool.FreeSessions.empty() && settings.MaxSessions > 0 && pool.BusySessions.size() >= settings.MaxSessions;
    };
    if (full() && !pool.SessionFreed.wait_for(lock, settings.WaitLimit, [&] { return !full(); })) {
      throw DbError("All " + std::to_string(settings.MaxSessions) + " sessions are busy");
    }
    bool reused = false, fresh = false;
    if (pool.FreeSessions.empty()) {
      result = new Session;
      pool.BusySessions.push_back(result);
      result->Tag = kSessionMarkedForDisposal;  // until connected
    } else {
      result = pool.FreeSessions.back();  // the most recently used: likely still connected
      pool.FreeSessions.pop_back();
      pool.BusySessions.push_back(result);
      auto used = pool.LastUsed.find(result);
      fresh = used != pool.LastUsed.end() && Clock::now() - used->second < settings.CheckIdleAfter;
      pool.LastUsed.erase(result);
      reused = true;
    }
    // The connect and the check run on the caller's own session, with the pool free for others.
    lock.unlock();
    if (!reused) {
      result->SetUsername(settings.User);
      result->SetPassword(settings.Password);
      result->SetServer(settings.Server);
      result->Connect();
      SetCurrentSchema(result, settings.CurrentSchema);
      lock.lock();
      result->Tag = kSessionUnmarked;
    } else {
      ReopenIfOutdated(result, settings.CurrentSchema);
      if (!fresh) CheckOrReconnect(result, settings.CurrentSchema);
      lock.lock();
    }
  } catch (const std::exception& e) {
    if (!lock.owns_lock()) lock.lock();
    Log(std::string("Database Error. Get Database. ") + e.what());
    if (result) {
      result->Tag = kSessionMarkedForDisposal;
      ReleaseOraSession(result);
      result = nullptr;
    }
  }
  lock.unlock();
  Destroy(longIdle);
  if (!longIdle.empty()) pool.SessionFreed.notify_all();
  return result;
}

void ReleaseOraSession(Session* session) {
  if (!session) return;
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.PoolLock);
    try {
      Remove(pool.BusySessions, session);
      if (std::find(pool.FreeSessions.begin(), pool.FreeSessions.end(), session) == pool.FreeSessions.end())
        pool.FreeSessions.push_back(session);
      pool.LastUsed[session] = Clock::now();
    } catch (const std::exception& e) {
      Log(std::string("Database Error. Release Oracle Session. ") + e.what());
    }
  }
  pool.SessionFreed.notify_all();
}

void DiscardOraSession(Session* session) {
  if (!session) return;
  {
    std::lock_guard lock(ThePool().PoolLock);
    session->Tag = kSessionMarkedForDisposal;
  }
  ReleaseOraSession(session);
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
  pool.LastUsed.clear();
}

}  // namespace qvn::db
