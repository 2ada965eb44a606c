// Internal to net: one thread's event queue, fed by PostEvent from any thread, by socket readiness
// (epoll) and by due timers; an eventfd wakes the owner. The queue, the fd watches, the timers and the
// dispatcher table are guarded by the loop's mutex; only the owning thread takes events.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace qvn::net {

class TEventControl;
class TEventDispatcher;
class TEventTimer;

class TThreadLoop {
 public:
  struct QueuedEvent {
    bool quit = false;
    std::uint64_t dispatcherId = 0;
    int code = 0;
    std::intptr_t wParam = 0;
    std::intptr_t lParam = 0;
  };

  explicit TThreadLoop(std::thread::id owner);
  ~TThreadLoop();
  TThreadLoop(const TThreadLoop&) = delete;
  TThreadLoop& operator=(const TThreadLoop&) = delete;

  // The calling thread's loop; created (and entered in the process-wide registry) when `create`.
  static std::shared_ptr<TThreadLoop> Current(bool create);

  std::thread::id Owner() const { return owner_; }
  void Push(const QueuedEvent& event);
  // Takes the next event; with `wait` blocks until there is one. False when none (only without wait).
  bool Next(QueuedEvent& event, bool wait);
  // Delivers one event to the object that reserved its code; errors never escape.
  void Dispatch(const QueuedEvent& event);

  void AddDispatcher(std::uint64_t id, TEventDispatcher* dispatcher);
  void RemoveDispatcher(std::uint64_t id);
  // Drops queued events of these codes of one dispatcher.
  void Discard(std::uint64_t dispatcherId, const int* codes, std::size_t count);

  // Socket readiness: events of `fd` are queued as (dispatcher, code, fd, epoll bits); one readiness
  // event per fd is queued at a time, and the fd stays disarmed until Arm is called again.
  void Watch(int fd, std::uint64_t dispatcherId, int code, std::uint32_t events);
  // False when not applied (a readiness event of the fd is still queued: re-armed at its delivery).
  bool Arm(int fd, std::uint32_t events);
  void Delivered(int fd);
  // Stops watching and drops queued readiness events of the fd.
  void Unwatch(int fd);

  void StartTimer(TEventTimer& timer, unsigned milliseconds);
  void StopTimer(TEventTimer& timer);
  bool TimerActive(const TEventTimer& timer);
  // Whether a delivered expiry is still the current one (and marks the timer inactive).
  bool TakeTimerExpiry(TEventTimer& timer, std::intptr_t generation);

 private:
  friend class TEventControl;  // registration works on the queue and the dispatcher table
  struct FdWatch {
    std::uint64_t dispatcherId;
    int code;
    bool queued = false;
    bool registered = false;
  };
  // Moves OS readiness and due timers into the queue; waits up to timeoutMs (-1: no limit).
  void Collect(int timeoutMs);
  void Wake();
  void ApplyArm(int fd, FdWatch& watch, std::uint32_t events);

  const std::thread::id owner_;
  int epollFd_ = -1;
  int eventFd_ = -1;
  std::mutex mutex_;
  std::deque<QueuedEvent> queue_;
  std::unordered_map<std::uint64_t, TEventDispatcher*> dispatchers_;
  std::unordered_map<int, FdWatch> watches_;
  std::set<TEventTimer*> timers_;
};

}  // namespace qvn::net
