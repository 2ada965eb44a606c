#include "service/status_line.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/notify.h"

namespace qvn {
namespace {

using Clock = std::chrono::steady_clock;
// At full rate the figures change thousands of times a second; systemd gets them at most this often.
constexpr auto kInterval = std::chrono::seconds(1);

std::string ClockText(MailingStatus::Time time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The two parts of the line, and the sender of the mailing's part. Never freed: gateways may report
// at process exit.
struct Board {
  std::mutex lock;
  std::condition_variable changed;
  std::string journal;    // the journal's failure, while it lasts; guarded by lock
  MailingStatus mailing;  // guarded by lock, as the rest
  bool haveMailing = false;
  bool pending = false;  // systemd has not seen the latest figures yet
  Clock::time_point lastSent{};
  bool senderStarted = false;
};

Board& TheBoard() {
  static Board* board = new Board;
  return *board;
}

// Under the board's lock.
void Publish(Board& b) {
  const std::string mailing = b.haveMailing ? StatusLine(b.mailing) : std::string();
  if (b.journal.empty())
    NotifyStatus(mailing);
  else
    NotifyStatus(mailing.empty() ? b.journal : b.journal + " | " + mailing);
  b.pending = false;
  b.lastSent = Clock::now();
}

// The sender's thread: sends the latest figures once a second has passed since the last line, so the
// threads that report (the recorder, above all) never wait for systemd's socket, and the figures of a
// batch's last outcome always go out.
void SendPending(Board& b) {
  std::unique_lock<std::mutex> guard(b.lock);
  for (;;) {
    b.changed.wait(guard, [&b] { return b.pending; });
    if (b.changed.wait_until(guard, b.lastSent + kInterval, [&b] { return !b.pending; })) continue;
    try {
      Publish(b);
    } catch (...) {
      b.pending = false;  // the status line is a courtesy: a failure to send it is let go
    }
  }
}

// Under the board's lock. False when no sender could be started.
bool HaveSender(Board& b) {
  if (b.senderStarted) return true;
  try {
    std::thread([&b] { SendPending(b); }).detach();
    b.senderStarted = true;
  } catch (const std::system_error&) {
  }
  return b.senderStarted;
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
  b.mailing = status;
  b.haveMailing = true;
  b.pending = true;
  if (HaveSender(b))
    b.changed.notify_one();
  else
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
  b.lastSent = Clock::now();
}

}  // namespace qvn
