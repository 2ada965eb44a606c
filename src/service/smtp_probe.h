// The SMTP part of --check: the configured server is asked everything a letter needs short of the
// letter itself (name lookup, connection, TLS as configured, greeting, EHLO, AUTH with the
// configured login, QUIT; never MAIL), each step bounded by a time limit, each reported as a line.
// Runs on the calling thread with blocking waits; the TLS session uses the gateway's TLS values.
#pragma once

#include <chrono>

#include "service/checklist.h"

namespace qvn {

// Probes the server of the settings ([Mail]); false when a step failed.
bool ProbeSmtpServer(Checklist& list, std::chrono::seconds limit);

}  // namespace qvn
