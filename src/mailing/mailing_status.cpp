#include "mailing/mailing_status.h"

#include <mutex>

namespace qvn {
namespace {

struct StatusState {
  std::mutex lock;
  MailingStatus status;  // guarded by lock
  MailingStatusHook hook;
};

StatusState& State() {
  static StatusState* state = new StatusState;  // never freed: gateways may report at process exit
  return *state;
}

template <class Change>
void Report(Change&& change) {
  StatusState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  change(s.status);
  if (!s.hook) return;
  try {
    s.hook(s.status);
  } catch (...) {
    // The status line is a courtesy: its failure never touches the mailing.
  }
}

}  // namespace

void SetMailingStatusHook(MailingStatusHook hook) {
  StatusState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.hook = std::move(hook);
}

void ReportPoll(size_t found, std::chrono::seconds nextIn) {
  Report([&](MailingStatus& status) {
    status.lastPoll = std::chrono::system_clock::now();
    status.found = found;
    status.nextPoll = status.lastPoll + nextIn;
  });
}

void ReportRecorded(bool accepted) {
  Report([&](MailingStatus& status) { ++(accepted ? status.accepted : status.refused); });
}

void ReportPaused(size_t unrecordable) {
  Report([&](MailingStatus& status) { status.unrecordable = unrecordable; });
}

void ReportNotConnected() {
  Report([](MailingStatus& status) { ++status.notConnected; });
}

}  // namespace qvn
