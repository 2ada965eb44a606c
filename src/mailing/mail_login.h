// The hand-over of one pending login to delivery: one letter per address, each sent through the
// deliveries (a session of its own, or with connection reuse a session that carries several).
// Runs on the worker thread; the sessions run on their own and are never waited for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailing/deliveries.h"
#include "mailing/pending_logins.h"
#include "smtp/letter_body.h"

namespace qvn {

// Mails the current row: builds the credentials block once (all addresses get the same password)
// and sends one invitation per address. Addresses whose letters are still on their way are left
// out; with a new password per letter the whole login waits while any of its letters travels, so
// that letter's password stays the valid one. Each letter waits for its turn (Deliveries::Claim); a
// stop while waiting leaves the rest for the next start. A failure for one address is journaled as
// "Error sending mail. ID: " with the description line and the next address follows; a failure in
// building the block or splitting the addresses raises to the worker.
void MailLogin(const PendingLogins& logins, int32_t blockDescribeMode, bool advPassSecur, Deliveries& deliveries);

}  // namespace qvn
