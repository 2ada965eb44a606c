// The part of --check that compares the daemon's writes with the installed systemd unit: every
// folder the daemon writes (its base folder, the journal's, a SQLite database's) must be among the
// unit's ReadWritePaths=, or the sandbox refuses the write only once the service runs. Reads only.
#pragma once

#include <string>
#include <vector>

#include "service/checklist.h"

namespace qvn {

// The installed unit file (qvnmd.service, or QVNMDService.service) followed by its drop-ins: in
// QVNMD_UNIT_DIR when that is set, else in systemd's unit folders. Empty when none is installed.
std::vector<std::string> InstalledUnitFiles();

// The paths of the ReadWritePaths= lines of the unit files, in order, without their "-" or "+".
std::vector<std::string> ReadWritePaths(const std::vector<std::string>& unit_files);

// WARN lines for the folders the settings make the daemon write that the unit does not let it
// write; nothing when no unit is installed.
void CheckUnitSandbox(Checklist& list);

}  // namespace qvn
