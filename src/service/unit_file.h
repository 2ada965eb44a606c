// The systemd unit QVNMDService.service that runs the daemon as a service (INSTALL / UNINSTALL).
#pragma once

#include <string>

namespace qvn {

// /etc/systemd/system, or the folder named by QVNMD_UNIT_DIR (tests and packaging use it).
std::string UnitDir();

// The unit's text: a notify service running `program` (with --base-dir when one is given).
std::string UnitText(const std::string& program, const std::string& base_dir);

// Creates UnitDir()/QVNMDService.service for the running program; an existing unit is not
// replaced. Raises qvn::Error with the system's error text.
void InstallUnit(const std::string& base_dir);
// Removes the unit file. Raises qvn::Error with the system's error text.
void UninstallUnit();

}  // namespace qvn
