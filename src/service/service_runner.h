// Runs the service: the service thread starts it and waits for control requests, while the
// calling (main) thread serves handed-over calls, turns SIGTERM / SIGINT into a stop request and
// SIGHUP into a reopening of the journal file (it blocks them in every thread and reads them from
// a signalfd).
#pragma once

namespace qvn {

// Returns the exit status: 0 after a stop, 1 when the start was refused (reason on stderr).
int RunService();

}  // namespace qvn
