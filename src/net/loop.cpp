// One thread's event queue on epoll + eventfd, its fd watches and timers: see loop.h.
#include "net/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "base/error.h"
#include "net/event_registry.h"
#include "net/event_target.h"

namespace qvn::net {

namespace {

// The steady clock is used so that changes to the wall clock never move timer deadlines.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void RaiseSystem(const char* what) { throw qvn::Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

TLoop::TLoop(std::thread::id owner) : owner_(owner) {
  // The epoll set always holds the eventfd, so a write from another thread ends an epoll_wait that
  // has no limit.
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) RaiseSystem("epoll_create1");
  eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventFd_ < 0) {
    close(epollFd_);
    RaiseSystem("eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = eventFd_;
  // The constructor throws here, so the destructor will not run; the descriptors opened so far are
  // closed first.
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, eventFd_, &ev) != 0) {
    close(eventFd_);
    close(epollFd_);
    RaiseSystem("epoll_ctl");
  }
}

TLoop::~TLoop() {
  close(eventFd_);
  close(epollFd_);
}

// ---- the queue ----

void TLoop::Wake() {
  if (std::this_thread::get_id() == owner_) return;  // the owner looks at the queue before it waits
  std::uint64_t one = 1;
  // Each wake adds 1 to the eventfd counter; the write is retried only when a signal interrupted
  // it.
  while (write(eventFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TLoop::Push(const QueuedEvent& event) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(event);
  }
  // The wake happens after the lock is released; the owner, once woken, takes the mutex to read
  // the queue.
  Wake();
}

void TLoop::Collect(int timeoutMs) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // TimerWait reads timers_, which other threads change through StartTimer, so the timeout is
    // shortened under the lock.
    timeoutMs = TimerWait(timeoutMs);
  }
  epoll_event events[64];
  // At most 64 ready descriptors are taken per call; the rest stay reported by epoll for the next
  // call.
  int n = epoll_wait(epollFd_, events, 64, timeoutMs);
  if (n < 0) n = 0;  // EINTR: look again on the next call
  std::lock_guard<std::mutex> guard(mutex_);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == eventFd_) {
      std::uint64_t count;
      // One read resets the counter to zero, so several wakes queued since the last poll cost a
      // single read.
      while (read(eventFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      continue;
    }
    auto it = watches_.find(fd);
    // The fd may have been unwatched since epoll reported it; a readiness event that is already
    // queued is not queued twice.
    if (it == watches_.end() || it->second.queued) continue;
    it->second.queued = true;
    queue_.push_back(
        {false, it->second.dispatcherId, it->second.code, fd, static_cast<std::intptr_t>(events[i].events)});
  }
  // Due timers are queued after the fd readiness found in the same call.
  QueueDueTimers();
}

bool TLoop::Next(QueuedEvent& event, bool wait) {
  // Events already found are delivered before the OS is asked again: one readiness poll per pass
  // through the queue, not per event; what arrives meanwhile queues behind them.
  if (uncollected_ > 0) {
    --uncollected_;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!queue_.empty()) {
      event = queue_.front();
      queue_.pop_front();
      return true;
    }
  }
  for (;;) {
    bool empty;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      empty = queue_.empty();
    }
    // The call blocks without limit only when waiting on an empty queue, and TimerWait may shorten
    // even that to the first deadline; otherwise the poll does not wait, so queued events are not
    // delayed.
    Collect(wait && empty ? -1 : 0);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!queue_.empty()) {
      // For example, if Collect leaves 3 events, one is returned now and uncollected_ becomes 2;
      // the next two calls pop without polling, and the third polls again.
      uncollected_ = queue_.size() - 1;
      event = queue_.front();
      queue_.pop_front();
      return true;
    }
    // With wait, a pass that found nothing queued (only a wake or an interrupted poll) goes around
    // again.
    if (!wait) return false;
  }
}

void TLoop::Dispatch(const QueuedEvent& event) {
  TEventTarget* target = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = dispatchers_.find(event.dispatcherId);
    // The target is looked up under the lock but called outside it, so handlers can Push, Watch or
    // start timers on this loop without blocking on its mutex.
    if (it != dispatchers_.end()) target = it->second->Target(event.code);
  }
  if (target == nullptr) return;  // unknown code: ignored
  try {
    target->Deliver(event.code, event.wParam, event.lParam);
  } catch (...) {
    // An error that escaped the object's own handling never ends the loop.
  }
}

// ---- dispatchers ----

std::uint64_t TLoop::Reserve(TEventTarget* owner, int count, std::vector<int>& codes) {
  std::lock_guard<std::mutex> guard(mutex_);
  TEventDispatcher* chosen = nullptr;
  for (auto& [id, dispatcher] : dispatchers_) {
    // The first dispatcher with enough free codes is taken; which one is first follows the
    // unordered map's iteration order.
    if (dispatcher->Free() >= count) {
      chosen = dispatcher;
      break;
    }
  }
  if (chosen == nullptr) {
    // Ids start at 1 and only grow.
    chosen = new TEventDispatcher(++lastDispatcherId_);
    dispatchers_[chosen->Id()] = chosen;
  }
  chosen->Reserve(owner, count, codes);
  return chosen->Id();
}

void TLoop::Release(std::uint64_t dispatcherId, const std::vector<int>& codes) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = dispatchers_.find(dispatcherId);
  if (it == dispatchers_.end()) return;
  TEventDispatcher* dispatcher = it->second;
  dispatcher->ReleaseCodes(codes);
  // Queued events of the released codes are removed, so a later owner of the same codes on this
  // dispatcher never receives them; quit requests stay queued.
  std::erase_if(queue_, [&](const QueuedEvent& e) {
    return !e.quit && e.dispatcherId == dispatcherId && std::find(codes.begin(), codes.end(), e.code) != codes.end();
  });
  if (dispatcher->Empty()) {
    dispatchers_.erase(it);
    delete dispatcher;
  }
}

// ---- fd readiness ----

void TLoop::ApplyArm(int fd, FdWatch& watch, std::uint32_t events) {
  // A mask of zero removes the fd from epoll but keeps its watch entry, so a later Arm registers
  // it again with ADD.
  if (events == 0) {
    if (watch.registered) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    watch.registered = false;
    return;
  }
  epoll_event ev{};
  // EPOLLONESHOT makes epoll stop reporting the fd after one report until the next MOD, which
  // keeps at most one readiness event per fd in flight.
  ev.events = events | EPOLLONESHOT;
  ev.data.fd = fd;
  if (epoll_ctl(epollFd_, watch.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) RaiseSystem("epoll_ctl");
  watch.registered = true;
}

void TLoop::Watch(int fd, std::uint64_t dispatcherId, int code, std::uint32_t events) {
  std::lock_guard<std::mutex> guard(mutex_);
  FdWatch& watch = watches_[fd];
  watch = FdWatch{dispatcherId, code};
  ApplyArm(fd, watch, events);
}

bool TLoop::Arm(int fd, std::uint32_t events) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = watches_.find(fd);
  // While an fd's readiness event is queued, re-arming is refused; the owner arms again after
  // Delivered clears the flag.
  if (it == watches_.end() || it->second.queued) return false;
  ApplyArm(fd, it->second, events);
  return true;
}

void TLoop::Delivered(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = watches_.find(fd);
  // Clearing the flag lets Arm succeed again and lets Collect queue the next readiness of this fd.
  if (it != watches_.end()) it->second.queued = false;
}

void TLoop::Unwatch(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  if (it->second.registered) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::uint64_t dispatcherId = it->second.dispatcherId;
  int code = it->second.code;
  watches_.erase(it);
  // A later socket may get the same fd number: its readiness must not be confused with this one's.
  std::erase_if(queue_, [&](const QueuedEvent& e) {
    // Only readiness events matching this watch's dispatcher, code and fd are removed.
    return !e.quit && e.dispatcherId == dispatcherId && e.code == code && e.wParam == fd;
  });
}

// ---- timers ----

int TLoop::TimerWait(int timeoutMs) {
  // A poll without waiting stays without waiting, whatever the timers say.
  if (timeoutMs == 0) return 0;
  std::int64_t first = INT64_MAX;
  for (const auto& [key, timer] : timers_)
    if (timer.armed) first = std::min(first, timer.deadlineNs);
  if (first == INT64_MAX) return timeoutMs;
  // The wait is rounded up to whole milliseconds, so epoll_wait never returns before the deadline:
  // 1.2 ms away gives (1200000 + 999999) / 1000000 = 2. A past deadline gives 0.
  std::int64_t waitMs = std::max<std::int64_t>(0, (first - NowNs() + 999999) / 1000000);
  // For example, a timeout of -1 with a 2 ms wait returns 2, and a timeout of 5 with a 10 ms wait
  // keeps 5.
  if (timeoutMs < 0 || waitMs < timeoutMs) return static_cast<int>(std::min<std::int64_t>(waitMs, INT32_MAX));
  return timeoutMs;
}

void TLoop::QueueDueTimers() {
  if (timers_.empty()) return;
  std::int64_t now = NowNs();
  std::vector<std::pair<std::int64_t, TimerKey>> due;
  for (auto& [key, timer] : timers_) {
    if (timer.armed && timer.deadlineNs <= now) {
      // The entry stays after its expiry is queued, so TimerActive remains true until
      // TakeTimerExpiry or StopTimer removes it.
      timer.armed = false;
      due.emplace_back(timer.deadlineNs, key);
    }
  }
  std::sort(due.begin(), due.end());  // expiries found together are queued by deadline
  for (const auto& [deadline, key] : due)
    queue_.push_back({false, key.first, key.second, static_cast<std::intptr_t>(timers_[key].generation), 0});
}

void TLoop::StartTimer(std::uint64_t dispatcherId, int code, unsigned milliseconds) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Timer& timer = timers_[{dispatcherId, code}];
    // Generations come from one counter for the whole loop, so a restart always differs from an
    // expiry already queued.
    timer.generation = ++timerGeneration_;
    timer.deadlineNs = NowNs() + static_cast<std::int64_t>(milliseconds) * 1000000;
    timer.armed = true;
  }
  // The wake makes a blocked epoll_wait recompute its timeout against the new deadline.
  Wake();
}

void TLoop::StopTimer(std::uint64_t dispatcherId, int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  timers_.erase({dispatcherId, code});
}

bool TLoop::TimerActive(std::uint64_t dispatcherId, int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  return timers_.contains({dispatcherId, code});
}

bool TLoop::TakeTimerExpiry(std::uint64_t dispatcherId, int code, std::intptr_t generation) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = timers_.find({dispatcherId, code});
  // For example, an expiry of generation 5 is queued and Start is then called again, giving
  // generation 6 armed: the old event is refused because the timer is armed again and the
  // generation differs. After StopTimer, the entry is missing.
  if (it == timers_.end() || it->second.armed || it->second.generation != static_cast<std::uint64_t>(generation))
    return false;
  timers_.erase(it);
  return true;
}

}  // namespace qvn::net
