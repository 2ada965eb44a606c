// The outcomes a stop could not record, kept in a small file in the base folder until a later run
// has committed every one of them. One line per outcome, each with a CRC-32 of its text, so a line
// cut by a crash or changed by hand is found and skipped, never recorded wrongly. The file is only
// ever replaced whole (a temporary file synced, then renamed) or appended to, and it is opened
// without following a symbolic link. Safe from any thread: the record of which file this process
// has loaded has one lock; the file itself is touched by the start, the recorder and the stop, which
// never run at once on it.
#pragma once

#include <string>
#include <vector>

#include "mailing/outcome.h"

namespace qvn {

// BaseDir + "QVNMD.outcomes".
std::string OutcomeSpoolPath();
// Where outcomes go that the database keeps refusing: the spool's path + ".rejected".
std::string RejectedSpoolPath(const std::string& spoolPath);

// The outcomes kept in the file, marked `kept`; none when there is no file. The file stays until
// RemoveSpool. A line that fails its check, is cut short, or repeats an earlier line is journaled
// with its number and skipped (the text of a failed line is appended to the .rejected file). Lines
// of an older daemon, which carry no check, are read when no line of the file carries one. Raises
// qvn::Error when the file exists but cannot be read, or is a symbolic link.
std::vector<Outcome> LoadSpooledOutcomes(const std::string& path);

// Every outcome loaded from the file is committed: the file goes. A failure is journaled.
void RemoveSpool(const std::string& path);

// The stop: keeps `unrecorded` (what the recorder hands back, the loaded outcomes still unrecorded
// among them) in the file, synced to the disk before it returns: the file is replaced when this
// process loaded it or there is none, appended to otherwise. A loaded outcome the database declined
// goes to the .rejected file instead, journaled, not back into the spool. An outcome that cannot be
// kept is journaled and written to standard error with its client id, address and outcome, and
// OutcomesLost() says so from then on. Returns how many went into the spool; raises nothing.
size_t KeepOutcomes(const std::string& path, const std::vector<Outcome>& unrecorded);

// True once a stop of this process could not keep an outcome: the exit status must say so.
bool OutcomesLost();

}  // namespace qvn
