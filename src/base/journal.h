// The journal: the one running record every thread appends time-stamped lines to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

// Opens (creating when missing) the file named by the FileName setting, for appending, and holds an
// exclusive advisory lock on it so that a second daemon cannot write into it. Raises qvn::Error.
void OpenJournal();

// Opens the journal file anew under its name, for log rotation: after the old file was renamed the
// lines go to a new file of that name. When it cannot be opened, the old file stays in use and
// says why. Does nothing before OpenJournal. Never raises.
void ReopenJournal();

// Appends "dd.mm.yyyy hh:mm:ss.zzz> message" CR LF with one write; CR and LF inside the message are
// written as the two characters \r and \n, so one call is one line. Never raises; a line written
// before the journal is open is dropped. A line the disk refuses is lost whole (a torn piece is cut
// off again); the first failure is reported on standard error and to the trouble hook, later lines
// are still tried, and the first line that goes through is preceded by one saying how many were
// lost. Safe from any thread.
void WriteJournal(std::string_view message);

// What a line says beyond its text, for the systemd journal's fields; the caller fills what it knows.
struct JournalFields {
  int priority = 0;                 // syslog priority; 0: JournalPriority of the text
  std::optional<int64_t> clientId;  // QVNMD_CLIENT_ID
  std::string address;              // QVNMD_ADDRESS, Windows-1251
  int smtpCode = 0;                 // QVNMD_SMTP_CODE; 0: none
  std::string smtpServer;           // QVNMD_SMTP_SERVER, host:port
};
// The same line, with its fields for the forwarder. The file's line is the same either way.
void WriteJournal(std::string_view message, const JournalFields& fields);

// A line's priority when its writer gave none: 3 (error) for a text that speaks of an error,
// 4 (warning) for one that warns, else 6 (information).
int JournalPriority(std::string_view message);

// Receives every journal line as written (CR and LF made visible, Windows-1251) with its fields,
// the priority filled in, whether or not the file is open: a refused start reaches it too. Called
// outside the journal's lock, on the writing thread. Installed by the host before other threads
// start; an empty one removes it.
using JournalForwarder = std::function<void(std::string_view message, const JournalFields& fields)>;
void SetJournalForwarder(JournalForwarder forwarder);

// Receives the journal's own trouble, one text each time: writing failed (once per run of failures,
// with the reason) and writing works again. Called outside the journal's lock, on the writing thread.
// The host installs it before other threads start.
using JournalTroubleHook = std::function<void(std::string_view text)>;
void SetJournalTroubleHook(JournalTroubleHook hook);

}  // namespace qvn
