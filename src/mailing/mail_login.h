// The hand-over of one pending login to delivery: one letter and one SMTP gateway per address.
// Runs on the worker thread; the gateways run on their own and are never waited for.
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
// that letter's password stays the valid one. Each letter waits for a free gateway slot; a stop
// while waiting leaves the rest for the next start. A failure for one address is journaled as
// "Error sending mail. ID: " with the description line and the next address follows; a failure in
// building the block or splitting the addresses raises to the worker.
void MailLogin(const PendingLogins& logins, int32_t blockDescribeMode, bool advPassSecur, Deliveries& deliveries);

// Creates a gateway for a claimed address, wires its callbacks to the journal and to the
// deliveries, queues the letter (header, block and footer) on it and starts it. Raises
// qvn::Error, after giving the claim back.
void SendInvitation(const PendingLogins& logins, const std::string& address,
                    const std::vector<TLetterBody::Text>& block, int32_t id, Deliveries& deliveries);

}  // namespace qvn
