// The outcomes a stop could not record, kept in a small file in the base folder until the next
// start records them. One line per outcome, appended and flushed to the disk before the stop ends.
#pragma once

#include <string>
#include <vector>

#include "mailing/outcome.h"

namespace qvn {

// BaseDir + "QVNMD.outcomes".
std::string OutcomeSpoolPath();

// Appends the outcomes and syncs the file. Raises qvn::Error when they cannot be kept.
void SpoolOutcomes(const std::string& path, const std::vector<Outcome>& outcomes);

// The outcomes kept in the file; none when there is no file. A line that cannot be read is
// journaled and skipped. Raises qvn::Error when the file exists but cannot be read.
std::vector<Outcome> LoadSpooledOutcomes(const std::string& path);

}  // namespace qvn
