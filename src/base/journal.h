// The journal: the one running record every thread appends time-stamped lines to.
#pragma once

#include <string_view>

namespace qvn {

// Opens (creating when missing) the file named by the FileName setting, for appending, and holds an
// exclusive advisory lock on it so that a second daemon cannot write into it. Raises qvn::Error.
void OpenJournal();

// Appends "dd.mm.yyyy hh:mm:ss.zzz> message" CR LF with one write. Never raises; a line written
// before the journal is open, or one the disk refuses, is dropped. Safe from any thread.
void WriteJournal(std::string_view message);

}  // namespace qvn
