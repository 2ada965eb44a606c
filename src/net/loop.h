// Internal to net: one thread's event queue, fed by PostEvent from any thread, by socket readiness
// (epoll) and by due timers; an eventfd wakes the owner. The queue, the fd watches, the timers and the
// dispatcher table are guarded by the loop's mutex; only the owning thread takes events.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvn::net {

class TEventTarget;
class TEventDispatcher;

class TLoop {
 public:
  struct QueuedEvent {
    bool quit = false;
    std::uint64_t dispatcherId = 0;
    int code = 0;
    std::intptr_t wParam = 0;
    std::intptr_t lParam = 0;
  };

  explicit TLoop(std::thread::id owner);
  ~TLoop();
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  std::thread::id Owner() const { return owner_; }
  void Push(const QueuedEvent& event);
  // Takes the next event; with `wait` blocks until there is one. False when none (only without wait).
  bool Next(QueuedEvent& event, bool wait);
  // Delivers one event to the object that reserved its code; errors never escape.
  void Dispatch(const QueuedEvent& event);

  // Reserves `count` codes for `owner` on a dispatcher of this thread with room (a new one when none
  // has); answers the dispatcher's id and fills `codes`.
  std::uint64_t Reserve(TEventTarget* owner, int count, std::vector<int>& codes);
  // Releases the codes, drops their queued events and destroys the dispatcher once it is empty.
  void Release(std::uint64_t dispatcherId, const std::vector<int>& codes);

  // Socket readiness: events of `fd` are queued as (dispatcher, code, fd, epoll bits); one readiness
  // event per fd is queued at a time, and the fd stays disarmed until Arm is called again.
  void Watch(int fd, std::uint64_t dispatcherId, int code, std::uint32_t events);
  // False when not applied (a readiness event of the fd is still queued: re-armed at its delivery).
  bool Arm(int fd, std::uint32_t events);
  void Delivered(int fd);
  // Stops watching and drops queued readiness events of the fd.
  void Unwatch(int fd);

  // One-shot timers, one per (dispatcher, code): the expiry is queued as (dispatcher, code, generation).
  // Start re-arms (a new generation); an expiry of an earlier generation, or of a stopped timer, is
  // refused by TakeTimerExpiry.
  void StartTimer(std::uint64_t dispatcherId, int code, unsigned milliseconds);
  void StopTimer(std::uint64_t dispatcherId, int code);
  // Armed, or expired and not yet taken.
  bool TimerActive(std::uint64_t dispatcherId, int code);
  // Whether a delivered expiry is the current one; it makes the timer inactive.
  bool TakeTimerExpiry(std::uint64_t dispatcherId, int code, std::intptr_t generation);

 private:
  struct FdWatch {
    std::uint64_t dispatcherId;
    int code;
    bool queued = false;
    bool registered = false;
  };
  struct Timer {
    std::uint64_t generation = 0;
    std::int64_t deadlineNs = 0;
    bool armed = false;  // waiting for its deadline; false once the expiry is queued
  };
  using TimerKey = std::pair<std::uint64_t, int>;

  // Moves OS readiness and due timers into the queue; waits up to timeoutMs (-1: no limit).
  void Collect(int timeoutMs);
  // The wait Collect may do without passing the first deadline (timeoutMs when no timer is earlier).
  int TimerWait(int timeoutMs);
  void QueueDueTimers();
  void Wake();
  void ApplyArm(int fd, FdWatch& watch, std::uint32_t events);

  const std::thread::id owner_;
  std::size_t uncollected_ = 0;  // owner only: events Next may still take before polling again
  int epollFd_ = -1;
  int eventFd_ = -1;
  std::mutex mutex_;
  std::deque<QueuedEvent> queue_;
  std::unordered_map<std::uint64_t, TEventDispatcher*> dispatchers_;
  std::uint64_t lastDispatcherId_ = 0;  // ids are never reused, so stale events find no dispatcher
  std::unordered_map<int, FdWatch> watches_;
  std::map<TimerKey, Timer> timers_;
  std::uint64_t timerGeneration_ = 0;
};

}  // namespace qvn::net
