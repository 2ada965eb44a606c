// The mailing's running figures for the service's status line: when the last poll ran and what it
// found, the outcomes since the start (accepted, refused, not connected) and when the next poll
// comes. The worker reports its polls, the deliveries their outcomes; each report hands the whole
// picture to the hook the host installed. Thread-safe: one lock, held while the hook runs, so the
// hook sees the reports in order and must not report itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qvn {

struct MailingStatus {
  using Time = std::chrono::system_clock::time_point;
  Time lastPoll{};   // the epoch until the first poll
  size_t found = 0;  // logins the last poll found
  uint64_t accepted = 0;
  uint64_t refused = 0;
  uint64_t notConnected = 0;  // letters whose session never reached the server
  Time nextPoll{};
  size_t unrecordable = 0;  // while new letters are held back: the outcomes the database did not take
};

using MailingStatusHook = std::function<void(const MailingStatus& status)>;
// Installed by the host before the worker starts; an empty hook removes it.
void SetMailingStatusHook(MailingStatusHook hook);

// A poll found `found` logins; the next one is expected `nextIn` from now.
void ReportPoll(size_t found, std::chrono::seconds nextIn);
// An outcome recorded in the database: accepted by the server, or refused.
void ReportRecorded(bool accepted);
// New letters are held back while `unrecordable` outcomes wait for the database; 0: no longer.
void ReportPaused(size_t unrecordable);
// A letter whose session could not be opened (nothing is recorded; the login stays pending).
void ReportNotConnected();

}  // namespace qvn
