#include "service/status_line.h"

#include <ctime>
#include <mutex>

#include "service/notify.h"

namespace qvn {
namespace {

std::string ClockText(MailingStatus::Time time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The two parts of the line. Never freed: gateways may report at process exit.
struct Board {
  std::mutex lock;
  std::string journal;  // the journal's failure, while it lasts; guarded by lock
  std::string mailing;  // guarded by lock
};

Board& TheBoard() {
  static Board* board = new Board;
  return *board;
}

void Publish(const Board& b) {
  if (b.journal.empty())
    NotifyStatus(b.mailing);
  else
    NotifyStatus(b.mailing.empty() ? b.journal : b.journal + " | " + b.mailing);
}

}  // namespace

std::string StatusLine(const MailingStatus& s) {
  std::string poll = s.lastPoll == MailingStatus::Time{}
                         ? std::string("No poll yet")
                         : "Last poll " + ClockText(s.lastPoll) + " found " + std::to_string(s.found) +
                               (s.found == 1 ? " login" : " logins");
  std::string line = poll + "; since start " + std::to_string(s.accepted) + " accepted, " + std::to_string(s.refused) +
                     " refused, " + std::to_string(s.notConnected) + " not connected";
  if (s.nextPoll != MailingStatus::Time{}) line += "; next poll " + ClockText(s.nextPoll);
  if (s.unrecordable > 0)
    line += "; new letters paused: " + std::to_string(s.unrecordable) + " results wait for the database";
  return line;
}

void PublishMailingStatus(const MailingStatus& status) {
  Board& b = TheBoard();
  std::lock_guard<std::mutex> guard(b.lock);
  b.mailing = StatusLine(status);
  Publish(b);
}

void PublishJournalTrouble(std::string_view text) {
  Board& b = TheBoard();
  std::lock_guard<std::mutex> guard(b.lock);
  if (text.starts_with("Error. ")) {
    b.journal = text;
    Publish(b);
    return;
  }
  b.journal.clear();
  NotifyStatus(text);
}

}  // namespace qvn
