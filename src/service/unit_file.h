// The systemd unit qvnmd.service (alias QVNMDService.service once enabled) that runs the daemon as a
// service (INSTALL / UNINSTALL): an unprivileged, sandboxed notify service that may write only the
// folders of its own files.
#pragma once

#include <string>
#include <vector>

namespace qvn {

// What a unit says about one installation.
struct UnitSpec {
  std::string program;                // ExecStart's program
  std::string base_dir;               // --base-dir of ExecStart; empty: none (the program's folder)
  std::string writable;               // the base folder: the settings, templates, QVNMD.outcomes
  std::vector<std::string> optional;  // further folders the daemon writes (journal, SQLite database)
  std::string user, group;            // empty: root
  int stop_grace = 30;                // StopGrace of QVNMD.ini
};

// /etc/systemd/system, or the folder named by QVNMD_UNIT_DIR (tests and packaging use it).
std::string UnitDir();

// The stop timeout for a stop grace: after the grace a stop aborts the sessions, waits a few
// seconds for them and keeps the unrecorded outcomes, which must not be cut short by SIGKILL.
int StopTimeout(int stop_grace);

// The unit's text.
std::string UnitText(const UnitSpec& spec);

// What the unit holds for the running program and `base_dir` (empty: the program's folder), from its QVNMD.ini
// when there is one: the journal's folder, a SQLite database's folder, StopGrace. The user is
// `user`, else the owner of the base folder, or root. Raises qvn::Error for an unknown user.
UnitSpec InstallSpec(const std::string& base_dir, const std::string& user);

// Creates UnitDir()/qvnmd.service; an existing unit is not replaced. Raises qvn::Error with
// the system's error text.
void InstallUnit(const UnitSpec& spec);
// Removes the unit file, and QVNMDService.service beside it (the alias link, or a unit installed
// under that name by an earlier version). Raises qvn::Error with the system's error text.
void UninstallUnit();

}  // namespace qvn
