// The database part of --check: a session of its own (not the pool's, so nothing is retried or
// logged behind the operator's back) connects as the settings say, switches to the current schema,
// runs "select 1 from dual", reads both rows of v_qvn_configs, counts the pending logins and looks
// the four qvn_utils procedures up in the catalogue without calling them. Nothing is written. Each
// statement on PostgreSQL is bounded by the step limit. Runs on the calling thread.
#pragma once

#include <chrono>

#include "service/checklist.h"

namespace qvn {

// Probes the database of the settings ([ORACLE]); false when a step failed.
bool ProbeDatabase(Checklist& list, std::chrono::seconds limit);

}  // namespace qvn
