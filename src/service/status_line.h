// The service's status line (systemd STATUS=): the mailing's running figures, preceded by the
// journal's trouble while the journal cannot be written.
#pragma once

#include <string>
#include <string_view>

#include "mailing/mailing_status.h"

namespace qvn {

// "Last poll 03:12:41 found 3 logins; since start 10 accepted, 1 refused, 0 not connected; next
// poll 03:13:11" (local time); before the first poll "No poll yet" stands for the poll's part. While
// new letters are held back, "; new letters paused: N results wait for the database" follows.
std::string StatusLine(const MailingStatus& status);

// Keep the status line current. The mailing's figures go to systemd from a thread of their own, at
// most once a second: the latest figures always go out, at the latest a second after they changed,
// and the reporting thread never waits for systemd. A journal failure ("Error. ...") goes at once and
// stays in front of the figures until the journal reports that writing works again; that report is
// shown once. Thread-safe: one lock, held while sending.
void PublishMailingStatus(const MailingStatus& status);
void PublishJournalTrouble(std::string_view text);

}  // namespace qvn
