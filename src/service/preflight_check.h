// qvnmd --check: a preflight of everything a start and a letter need (settings, language files,
// templates, journal, database, mail server), one printed line per step. Reads only: it rewrites
// no file, takes no lock and writes no journal line, so it can run beside the service.
#pragma once

#include <chrono>

namespace qvn {

// Prints the steps on standard output; returns 0 when every step passed, else 1.
int RunCheck(std::chrono::seconds limit);

}  // namespace qvn
