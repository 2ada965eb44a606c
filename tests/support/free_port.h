// Loopback TCP ports for tests and benchmarks: one nobody listens on, for a server started on it
// later or a connection refused, and a listening socket for a server of the test's own.
#pragma once

namespace qvn::test {

// A port on 127.0.0.1 the kernel chose, free again when this returns.
int FreePort();

// A socket listening on 127.0.0.1 on a port the kernel chose (stored in `port`); the caller closes
// it. Throws std::runtime_error when it cannot listen.
int ListenOnLoopback(int& port, int backlog = 64);

}  // namespace qvn::test
