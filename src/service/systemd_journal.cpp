/*
 * Turns each journal line into a systemd journal entry made of "FIELD=value" texts.
 * ForwardJournalToSystemd installs a journal forwarder that builds that entry for every line and
 * hands it to the given sender. By default the sender is SendToSystemdJournal, which passes the
 * entry to sd_journal_sendv.
 */
#include "service/systemd_journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstdlib>

#include "base/cp1251.h"

namespace qvn {

bool StartedBySystemd() {
  // Either variable counts only when it is set to a non-empty value; an empty one is treated as
  // unset.
  for (const char* name : {"JOURNAL_STREAM", "INVOCATION_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

SystemdJournalEntry MakeSystemdJournalEntry(std::string_view message, const JournalFields& fields) {
  // Texts are converted from Windows-1251 to UTF-8. The first three fields are always present;
  // each QVNMD_* field is added only when the line carries it, and a zero SMTP code counts as
  // none.
  SystemdJournalEntry entry{"MESSAGE=" + Cp1251ToUtf8(message), "PRIORITY=" + std::to_string(fields.priority),
                            "SYSLOG_IDENTIFIER=qvnmd"};
  if (fields.clientId) entry.push_back("QVNMD_CLIENT_ID=" + std::to_string(*fields.clientId));
  if (!fields.address.empty()) entry.push_back("QVNMD_ADDRESS=" + Cp1251ToUtf8(fields.address));
  if (fields.smtpCode != 0) entry.push_back("QVNMD_SMTP_CODE=" + std::to_string(fields.smtpCode));
  if (!fields.smtpServer.empty()) entry.push_back("QVNMD_SMTP_SERVER=" + Cp1251ToUtf8(fields.smtpServer));
  return entry;
}

void SendToSystemdJournal(const SystemdJournalEntry& entry) {
  std::vector<iovec> parts;
  parts.reserve(entry.size());
  // Each iovec points into the entry's own strings, so the entry must stay alive until
  // sd_journal_sendv returns.
  for (const std::string& field : entry) parts.push_back({const_cast<char*>(field.data()), field.size()});  // only read
  sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

void ForwardJournalToSystemd(std::function<void(const SystemdJournalEntry&)> send) {
  // A line the systemd journal refuses is still in the journal file.
  SetJournalForwarder([send = std::move(send)](std::string_view message, const JournalFields& fields) {
    send(MakeSystemdJournalEntry(message, fields));
  });
}

}  // namespace qvn
