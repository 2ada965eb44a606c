// Calls handed from any thread to the main thread, which runs them in arrival order.
#pragma once

#include <functional>

namespace qvn {

// Runs `call` on the main thread and waits until it has run; an exception it raises is rethrown
// here. When no thread serves the queue (ServeMainThreadCalls not running), runs it on the caller.
void Synchronize(const std::function<void()>& call);

// Served by the main thread: runs handed-over calls until `stop` returns true after a wake-up.
// Wake the server with WakeMainThread (a signal handler may not, it uses its own channel).
void ServeMainThreadCalls(const std::function<bool()>& stop);
void WakeMainThread();

}  // namespace qvn
