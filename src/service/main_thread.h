// Calls handed from any thread to the main thread, which runs them in arrival order while the
// caller waits (the SMTP gateways start their sessions this way).
#pragma once

#include <functional>

namespace qvn {

// Runs `call` on the main thread and waits until it has run; an exception it raises is rethrown
// here. When no thread serves the calls (ServeMainThreadCalls not running), or when the caller is
// the main thread itself, runs it at once on the caller.
void Synchronize(const std::function<void()>& call);

// Run by the main thread: serves handed-over calls until `stop` returns true. `stop` is asked
// after every wake-up; wake the server with WakeMainThread when its answer may have changed.
// Calls still queued when serving ends are run before it returns, so no caller is left waiting.
void ServeMainThreadCalls(const std::function<bool()>& stop);

// Wakes ServeMainThreadCalls. Async-signal-safe: a signal handler may call it.
void WakeMainThread();

}  // namespace qvn
