// The journal: the one running record every thread appends time-stamped lines to.
#pragma once

#include <functional>
#include <string_view>

namespace qvn {

// Opens (creating when missing) the file named by the FileName setting, for appending, and holds an
// exclusive advisory lock on it so that a second daemon cannot write into it. Raises qvn::Error.
void OpenJournal();

// Appends "dd.mm.yyyy hh:mm:ss.zzz> message" CR LF with one write; CR and LF inside the message are
// written as the two characters \r and \n, so one call is one line. Never raises; a line written
// before the journal is open is dropped. A line the disk refuses is lost whole (a torn piece is cut
// off again); the first failure is reported on standard error and to the trouble hook, later lines
// are still tried, and the first line that goes through is preceded by one saying how many were
// lost. Safe from any thread.
void WriteJournal(std::string_view message);

// Receives the journal's own trouble, one text each time: writing failed (once per run of failures,
// with the reason) and writing works again. Called outside the journal's lock, on the writing thread.
// The host installs it before other threads start.
using JournalTroubleHook = std::function<void(std::string_view text)>;
void SetJournalTroubleHook(JournalTroubleHook hook);

}  // namespace qvn
