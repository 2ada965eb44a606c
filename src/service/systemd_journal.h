// The daemon's journal lines in the systemd journal as well, when systemd started it: each line as
// a structured entry (UTF-8 MESSAGE, PRIORITY and the QVNMD_* fields the line has), so that
// `journalctl -u qvnmd -p err` shows the failed letters. Installed by the host before other threads
// start; the entries are sent from whichever thread writes the line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/journal.h"

namespace qvn {

// One entry as sd_journal_sendv takes it: "FIELD=value" texts.
using SystemdJournalEntry = std::vector<std::string>;

// True when systemd runs the process ($JOURNAL_STREAM or $INVOCATION_ID is set).
bool StartedBySystemd();

// The entry of one journal line.
SystemdJournalEntry MakeSystemdJournalEntry(std::string_view message, const JournalFields& fields);

// Sends the entry to the systemd journal; one it refuses is dropped.
void SendToSystemdJournal(const SystemdJournalEntry& entry);

// From now on every journal line is also handed to `send` (the systemd journal by default).
void ForwardJournalToSystemd(std::function<void(const SystemdJournalEntry&)> send = SendToSystemdJournal);

}  // namespace qvn
