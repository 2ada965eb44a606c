// The process: reads the command line and either installs or removes the systemd unit, prints
// help or version, or runs the service until it is stopped.
#pragma once

namespace qvn {

// The whole program; returns the exit status (0 done, 1 failed or refused start, 2 usage error).
int RunMain(int argc, char** argv);

}  // namespace qvn
