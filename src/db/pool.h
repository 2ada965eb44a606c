// The process-wide pool of connected database sessions shared by the worker and the gateways.
// Nothing here raises: failures answer "none" and leave diagnostic lines for the log hook.
// It holds at most MaxSessions sessions: a caller waits for a free one rather than opening more,
// and sessions idle for over a minute beyond the first two are closed.
// Locks: a re-entrant PoolLock guards both session lists, the marks (Session::Tag), the times of
// last use and the connection settings; it is never held across a connect, a check query or a
// reconnect, which run on the caller's own session. QueryLock is held by GetOraQuery and is taken
// after PoolLock when both are needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"

namespace qvn::db {

// Where the pool's new sessions connect (texts in Windows-1251).
// Fields left out of an initializer are empty.
struct PoolSettings {
  std::string Server{};  // the server text (see database.h)
  std::string User{};
  std::string Password{};
  std::string CurrentSchema{};  // a new connection switches to it; none when empty
  size_t MaxSessions = 0;       // at most this many sessions, busy or idle; 0: no bound
  // How long GetOraSession waits for a session to come free when MaxSessions are busy.
  std::chrono::milliseconds WaitLimit{30000};
  // A session idle for less than this is handed out without the check query: it was just used.
  std::chrono::milliseconds CheckIdleAfter{1000};
  // Idle sessions beyond the first two are closed once unused for this long.
  std::chrono::milliseconds IdleLimit{60000};
};

// Sets where sessions connect from the next connect on. The host calls it at start-up, before the
// first acquisition; tests aim the pool at their own database with it.
void SetPoolSettings(PoolSettings settings);
PoolSettings CurrentPoolSettings();

// The values of Session::Tag the pool uses. A session marked for disposal (its connect failed, or
// its owner wants a new connection next time) is disconnected and destroyed the next time an
// acquisition finds it idle.
constexpr int kSessionUnmarked = 0;
constexpr int kSessionMarkedForDisposal = 1;

// A connected session owned by the caller until ReleaseOraSession, or nullptr when none can be had.
Session* GetOraSession();
// Gives a session back (nullptr is ignored). Destroy the session's queries first.
void ReleaseOraSession(Session* session);
// Gives a session back to be closed, not reused: a statement on it failed, and its connection may
// be gone. The next acquisition connects anew.
void DiscardOraSession(Session* session);
// A new query bound to the session, or nullptr.
std::unique_ptr<Query> GetOraQuery(Session* session);

// A pooled session held for one scope: acquired on construction (none when the pool can give none)
// and given back on destruction. Declare it before the queries on its session, so they go first.
class SessionLease {
 public:
  SessionLease() : session_(GetOraSession()) {}
  ~SessionLease() { ReleaseOraSession(session_); }
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  Session* get() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }
  // Gives the session back now, to be closed (DiscardOraSession); the lease then holds none.
  void Discard() {
    DiscardOraSession(session_);
    session_ = nullptr;
  }

 private:
  Session* session_;
};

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
