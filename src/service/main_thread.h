// Calls handed from any thread to the main thread, which runs them in arrival order while the
// caller waits (the SMTP gateways start their sessions this way).
#pragma once

#include <functional>

namespace qvn {

// Runs `call` on the main thread and waits until it has run; an exception it raises is rethrown
// here. When no thread is the main thread (or no longer serves), or when the caller is the main
// thread itself, runs it at once on the caller.
void Synchronize(const std::function<void()>& call);

// Makes the calling thread the main thread: from now on other threads' Synchronize calls queue
// for it. Call it before starting threads that may hand calls over.
void BecomeMainThread();

// Run by the main thread (it calls BecomeMainThread itself): serves handed-over calls until `stop`
// returns true. `stop` is asked at the start and after every wake-up: WakeMainThread, or `watch_fd`
// (unless -1) becoming readable, which `stop` must then read. Calls still queued when serving ends
// are run before it returns, so no caller is left waiting; later ones run on their callers.
void ServeMainThreadCalls(const std::function<bool()>& stop, int watch_fd = -1);

// Wakes ServeMainThreadCalls so that it asks `stop` again. Async-signal-safe.
void WakeMainThread();

}  // namespace qvn
