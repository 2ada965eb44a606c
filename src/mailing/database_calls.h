// The mailing's calls into the qvn_utils package: issuing and storing a new password (worker
// thread) and recording a letter's delivery result (the outcome recorder). Each
// call takes its own pooled session and gives it back before returning. None of them raises:
// every failure is journaled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailing/outcome.h"
#include "mailing/outcome_recorder.h"

namespace qvn {

// A new password from the database, or empty text when none could be had (journaled; a password
// the database returns empty is journaled as "Error in generating new password: empty password").
std::string GenerateNewPassword();

// Stores the password as the login's temporary password. True when the database took it.
bool UpdatePassLogin(int32_t loginId, const std::string& password);

// Records one outcome (upd_status, or upd_error_mail with its code) in its own transaction: whether
// the database took it, refused it, or could not be reached. A failure is journaled unless `retry`
// says it was already.
OutcomeRecorder::Written RecordOutcome(const Outcome& outcome, bool retry);
// Records the outcomes in one transaction: all of them or, on any failure, none. The failure is not
// journaled; the caller records them one by one instead, which reports it.
bool RecordOutcomes(const std::vector<Outcome>& outcomes);
// On SQLite: moves the write-ahead log into the database file and cuts it to nothing, once a
// backlog of outcomes is written (the log grew while it waited, on a disk that may be small).
// Does nothing on other databases; a failure is journaled.
void ShrinkDatabaseLog();

}  // namespace qvn
