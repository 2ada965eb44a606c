// Event loop: dispatchers and their process-wide registry, the per-thread queue on epoll + eventfd,
// registration of event-driven objects, posting, quit requests and one-shot timers.
#include "net/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/error.h"
#include "net/thread_loop.h"

namespace qvn::net {

namespace {

// Code 1025 maps to slot 0, 1026 to slot 1, and so on.
constexpr int kFirstCode = 1025;

// Registry of the threads' loops (each holds its thread's dispatchers), with the process-wide lock
// taken by registration, release and quit requests. Never destroyed, so late releases stay safe; the
// exit marker below refuses registrations once static destruction has begun.
struct DispatcherPool {
  // Taken before any loop's mutex_ wherever both are held.
  std::mutex lock;
  std::unordered_map<std::thread::id, std::weak_ptr<TThreadLoop>> loops;
  // Pre-incremented when used, so the first dispatcher gets id 1.
  std::uint64_t nextDispatcherId = 0;
};

DispatcherPool& Pool() {
  // Allocated and never deleted, so releases during static destruction still find it.
  static DispatcherPool* pool = new DispatcherPool;
  return *pool;
}

// Set by gFinalizeMarker's destructor during static destruction; the TEventControl constructor
// checks it.
constinit std::atomic<bool> gFinalized{false};
struct FinalizeMarker {
  ~FinalizeMarker() { gFinalized = true; }
} gFinalizeMarker;

// Steady clock, so timer deadlines do not move when the wall clock is changed.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void RaiseSystem(const char* what) { throw qvn::Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

// The event target of one thread for at most kDispatcherCapacity codes. Slots are changed under the
// pool lock and the loop's mutex; read under the loop's mutex.
class TEventDispatcher {
 public:
  explicit TEventDispatcher(std::uint64_t id) : id_(id) {}
  std::uint64_t Id() const { return id_; }
  int Free() const { return kDispatcherCapacity - used_; }
  bool Empty() const { return used_ == 0; }
  // Codes outside the dispatcher's range give null, which Dispatch ignores.
  TEventControl* Target(int code) const {
    int slot = code - kFirstCode;
    return slot >= 0 && slot < kDispatcherCapacity ? slots_[slot] : nullptr;
  }
  void Reserve(TEventControl* owner, int count, std::vector<int>& codes) {
    // Takes free slots from the lowest upwards; it stops early if fewer than `count` are free, so
    // callers check Free first.
    for (int slot = 0; slot < kDispatcherCapacity && count > 0; ++slot) {
      if (slots_[slot] == nullptr) {
        slots_[slot] = owner;
        codes.push_back(kFirstCode + slot);
        ++used_;
        --count;
      }
    }
  }
  void ReleaseCodes(const std::vector<int>& codes) {
    for (int code : codes) {
      // No range or ownership check: only codes this dispatcher handed out may be passed.
      slots_[code - kFirstCode] = nullptr;
      --used_;
    }
  }

 private:
  std::uint64_t id_;
  std::array<TEventControl*, kDispatcherCapacity> slots_{};
  int used_ = 0;
};

// ---- TThreadLoop ----

TThreadLoop::TThreadLoop(std::thread::id owner) : owner_(owner) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) RaiseSystem("epoll_create1");
  // Non-blocking, so the drain in Collect never blocks.
  eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Each failure closes what was already opened before raising.
  if (eventFd_ < 0) {
    close(epollFd_);
    RaiseSystem("eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = eventFd_;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, eventFd_, &ev) != 0) {
    close(eventFd_);
    close(epollFd_);
    RaiseSystem("epoll_ctl");
  }
}

TThreadLoop::~TThreadLoop() {
  close(eventFd_);
  close(epollFd_);
}

std::shared_ptr<TThreadLoop> TThreadLoop::Current(bool create) {
  struct Holder {
    std::shared_ptr<TThreadLoop> loop;
    ~Holder() {
      if (!loop) return;
      DispatcherPool& pool = Pool();
      std::lock_guard<std::mutex> guard(pool.lock);
      auto it = pool.loops.find(loop->Owner());
      // The entry is erased only if it still refers to this loop.
      if (it != pool.loops.end() && it->second.lock() == loop) pool.loops.erase(it);
    }
  };
  thread_local Holder holder;
  // The loop is created on the first call with `create`; later calls return the same loop.
  if (!holder.loop && create) {
    auto loop = std::make_shared<TThreadLoop>(std::this_thread::get_id());
    DispatcherPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.loops[loop->Owner()] = loop;
    holder.loop = std::move(loop);
  }
  return holder.loop;
}

void TThreadLoop::Wake() {
  if (std::this_thread::get_id() == owner_) return;  // the owner looks at the queue before it waits
  std::uint64_t one = 1;
  // Retried only on EINTR; the written count wakes the owner's epoll_wait.
  while (write(eventFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TThreadLoop::Push(const QueuedEvent& event) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(event);
  }
  Wake();
}

void TThreadLoop::Collect(int timeoutMs) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The wait is shortened to the nearest timer deadline, rounded up to whole milliseconds: 1.5
    // ms left gives 2.
    if (timeoutMs != 0 && !timers_.empty()) {
      std::int64_t first = INT64_MAX;
      for (TEventTimer* timer : timers_) first = std::min(first, timer->deadlineNs_);
      std::int64_t waitMs = std::max<std::int64_t>(0, (first - NowNs() + 999999) / 1000000);
      // An unlimited wait (-1) or a longer one is replaced; a poll (0) stays a poll.
      if (timeoutMs < 0 || waitMs < timeoutMs) timeoutMs = static_cast<int>(std::min<std::int64_t>(waitMs, INT32_MAX));
    }
  }
  epoll_event events[64];
  int n = epoll_wait(epollFd_, events, 64, timeoutMs);
  if (n < 0) n = 0;  // EINTR: look again on the next call
  std::lock_guard<std::mutex> guard(mutex_);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == eventFd_) {
      std::uint64_t count;
      // Drains the eventfd counter; the wake itself only needed to end epoll_wait.
      while (read(eventFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      continue;
    }
    auto it = watches_.find(fd);
    // Skips descriptors unwatched since epoll_wait returned, and those already queued: each fd has
    // at most one pending readiness event until Delivered.
    if (it == watches_.end() || it->second.queued) continue;
    it->second.queued = true;
    // Readiness events carry the fd as wParam and the epoll event mask as lParam.
    queue_.push_back(
        {false, it->second.dispatcherId, it->second.code, fd, static_cast<std::intptr_t>(events[i].events)});
  }
  if (!timers_.empty()) {
    std::int64_t now = NowNs();
    for (auto it = timers_.begin(); it != timers_.end();) {
      TEventTimer* timer = *it;
      if (timer->deadlineNs_ <= now) {
        // An expired timer leaves the set and carries its generation as wParam so TakeTimerExpiry
        // can reject stale expiries.
        timer->armed_ = false;
        queue_.push_back(
            {false, timer->dispatcherId_, timer->timerCode_, static_cast<std::intptr_t>(timer->generation_), 0});
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool TThreadLoop::Next(QueuedEvent& event, bool wait) {
  for (;;) {
    bool empty;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      empty = queue_.empty();
    }
    // Blocks only when waiting with an empty queue; otherwise polls so ready descriptors and due
    // timers are still collected.
    Collect(wait && empty ? -1 : 0);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!queue_.empty()) {
      event = queue_.front();
      queue_.pop_front();
      return true;
    }
    // When waiting, a wake that queued nothing leads to another round.
    if (!wait) return false;
  }
}

void TThreadLoop::Dispatch(const QueuedEvent& event) {
  TEventControl* target = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = dispatchers_.find(event.dispatcherId);
    // Looked up under the mutex, but delivered outside it so the handler can post, re-arm or
    // delete itself, all of which take the mutex.
    if (it != dispatchers_.end()) target = it->second->Target(event.code);
  }
  if (target == nullptr) return;  // unknown code: ignored
  try {
    target->Deliver(event.code, event.wParam, event.lParam);
  } catch (...) {
    // An error that escaped the object's own handling never ends the loop.
  }
}

void TThreadLoop::AddDispatcher(std::uint64_t id, TEventDispatcher* dispatcher) {
  std::lock_guard<std::mutex> guard(mutex_);
  dispatchers_[id] = dispatcher;
}

void TThreadLoop::RemoveDispatcher(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  dispatchers_.erase(id);
}

void TThreadLoop::Discard(std::uint64_t dispatcherId, const int* codes, std::size_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::erase_if(queue_, [&](const QueuedEvent& e) {
    // Quit requests are never removed.
    return !e.quit && e.dispatcherId == dispatcherId && std::find(codes, codes + count, e.code) != codes + count;
  });
}

void TThreadLoop::ApplyArm(int fd, FdWatch& watch, std::uint32_t events) {
  // A mask of 0 takes the fd out of epoll but keeps its entry in watches_.
  if (events == 0) {
    if (watch.registered) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    watch.registered = false;
    return;
  }
  epoll_event ev{};
  // One-shot: after one report epoll disables the fd until Arm modifies it again.
  ev.events = events | EPOLLONESHOT;
  ev.data.fd = fd;
  if (epoll_ctl(epollFd_, watch.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) RaiseSystem("epoll_ctl");
  watch.registered = true;
}

void TThreadLoop::Watch(int fd, std::uint64_t dispatcherId, int code, std::uint32_t events) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Any earlier settings for this fd are replaced.
  FdWatch& watch = watches_[fd];
  watch = FdWatch{dispatcherId, code};
  ApplyArm(fd, watch, events);
}

bool TThreadLoop::Arm(int fd, std::uint32_t events) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = watches_.find(fd);
  // Refused while a readiness event for the fd is still queued; Delivered must come first.
  if (it == watches_.end() || it->second.queued) return false;
  ApplyArm(fd, it->second, events);
  return true;
}

void TThreadLoop::Delivered(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = watches_.find(fd);
  if (it != watches_.end()) it->second.queued = false;
}

void TThreadLoop::Unwatch(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  if (it->second.registered) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::uint64_t dispatcherId = it->second.dispatcherId;
  int code = it->second.code;
  watches_.erase(it);
  // A later socket may get the same fd number: its readiness must not be confused with this one's.
  std::erase_if(queue_, [&](const QueuedEvent& e) {
    // Matched by dispatcher, code and fd number.
    return !e.quit && e.dispatcherId == dispatcherId && e.code == code && e.wParam == fd;
  });
}

void TThreadLoop::StartTimer(TEventTimer& timer, unsigned milliseconds) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The new generation makes any expiry queued from an earlier start stale.
    ++timer.generation_;
    timer.deadlineNs_ = NowNs() + static_cast<std::int64_t>(milliseconds) * 1000000;
    timer.armed_ = true;
    timer.active_ = true;
    timers_.insert(&timer);
  }
  // Wakes the owner so its next Collect recomputes the wait.
  Wake();
}

void TThreadLoop::StopTimer(TEventTimer& timer) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++timer.generation_;
  timer.armed_ = false;
  timer.active_ = false;
  timers_.erase(&timer);
}

bool TThreadLoop::TimerActive(const TEventTimer& timer) {
  std::lock_guard<std::mutex> guard(mutex_);
  return timer.active_;
}

bool TThreadLoop::TakeTimerExpiry(TEventTimer& timer, std::intptr_t generation) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Started with generation 1, expired and queued with 1, then restarted as 2: the queued 1 is
  // rejected here.
  if (static_cast<std::uint64_t>(generation) != timer.generation_ || timer.armed_ || !timer.active_) return false;
  timer.active_ = false;
  return true;
}

// ---- TEventControl ----

TEventControl::TEventControl(int extraCodes) : ownerThread_(std::this_thread::get_id()) {
  // Refuses new objects once static destruction has begun.
  if (gFinalized) throw qvn::Error("Unit is already finalized, check your threads!!!");
  // One code for the destroy request plus `extraCodes`; TEventTimer passes 1, so it reserves 2.
  int count = 1 + extraCodes;
  if (extraCodes < 0 || count > kDispatcherCapacity)
    throw qvn::Error("Cannot reserve " + std::to_string(count) + " event codes on one dispatcher");
  // Called before taking pool.lock, since Current takes that lock itself when it creates the loop.
  loop_ = TThreadLoop::Current(true);
  DispatcherPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.lock);
  TEventDispatcher* chosen = nullptr;
  {
    std::lock_guard<std::mutex> loopGuard(loop_->mutex_);
    for (auto& [id, dispatcher] : loop_->dispatchers_) {
      // The first dispatcher with room is reused; a new one is made only when none has enough.
      if (dispatcher->Free() >= count) {
        chosen = dispatcher;
        break;
      }
    }
    if (chosen == nullptr) {
      chosen = new TEventDispatcher(++pool.nextDispatcherId);
      loop_->dispatchers_[chosen->Id()] = chosen;
    }
    // The chosen dispatcher has at least `count` free slots, so every requested code is reserved.
    chosen->Reserve(this, count, codes_);
  }
  dispatcher_ = chosen;
  dispatcherId_ = chosen->Id();
  destroyCode_ = TakeEventCode();
}

TEventControl::~TEventControl() {
  DispatcherPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.lock);
  // Same lock order as the constructor: the pool lock, then the loop's mutex.
  std::lock_guard<std::mutex> loopGuard(loop_->mutex_);
  dispatcher_->ReleaseCodes(codes_);
  // Queued events for this object are dropped so none is delivered after it is freed.
  std::erase_if(loop_->queue_, [&](const TThreadLoop::QueuedEvent& e) {
    return !e.quit && e.dispatcherId == dispatcherId_ &&
           std::find(codes_.begin(), codes_.end(), e.code) != codes_.end();
  });
  // A dispatcher whose last code is released is unlisted and deleted.
  if (dispatcher_->Empty()) {
    loop_->dispatchers_.erase(dispatcherId_);
    delete dispatcher_;
  }
}

int TEventControl::TakeEventCode() {
  // Raises once every reserved code has been taken.
  if (nextCode_ >= codes_.size()) throw qvn::Error("TakeEventCode: no event code left for this object");
  return codes_[nextCode_++];
}

bool TEventControl::HandleEvent(int code, std::intptr_t, std::intptr_t) {
  if (code != destroyCode_) return false;
  // The object must have been created with new, and nothing may use it after this call.
  delete this;
  return true;
}

void TEventControl::Deliver(int code, std::intptr_t wParam, std::intptr_t lParam) {
  try {
    HandleEvent(code, wParam, lParam);
  } catch (const std::exception& e) {
    HandleBgException(e);
  } catch (...) {
    HandleBgException(qvn::Error("Unknown exception in an event handler"));
  }
}

void TEventControl::HandleBgException(const std::exception& e) {
  // Stays true unless OnBgException clears it; when true the object is aborted.
  bool canClose = true;
  if (OnBgException) {
    try {
      OnBgException(*this, e, canClose);
    } catch (...) {
      // An error of the handler itself is ignored.
    }
  }
  if (canClose) {
    try {
      AbortComponent();
    } catch (...) {
    }
  }
}

void TEventControl::RunLoop() {
  std::shared_ptr<TThreadLoop> loop = TThreadLoop::Current(true);
  TThreadLoop::QueuedEvent event;
  for (;;) {
    loop->Next(event, true);
    if (event.quit) {
      // A quit request ends the loop and marks the object terminated.
      terminated_ = true;
      return;
    }
    loop->Dispatch(event);
  }
}

bool TEventControl::ProcessOne() {
  // Does not create a loop: a thread that has none has nothing to process.
  std::shared_ptr<TThreadLoop> loop = TThreadLoop::Current(false);
  TThreadLoop::QueuedEvent event;
  if (!loop || !loop->Next(event, false)) return false;
  if (event.quit)
    terminated_ = true;
  else
    loop->Dispatch(event);
  return true;
}

void TEventControl::ProcessPending() {
  while (ProcessOne()) {
  }
}

// Deletion is deferred to the loop: the destroy code reaches HandleEvent, which deletes the
// object.
void TEventControl::Release() { PostEvent(*this, destroyCode_); }

void PostEvent(TEventControl& target, int code, std::intptr_t wParam, std::intptr_t lParam) {
  // Push wakes the loop when called from another thread.
  target.loop_->Push({false, target.dispatcherId_, code, wParam, lParam});
}

bool PostQuitRequest(std::thread::id thread) {
  std::shared_ptr<TThreadLoop> loop;
  {
    DispatcherPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    auto it = pool.loops.find(thread);
    // Null when the thread's loop has already gone.
    if (it != pool.loops.end()) loop = it->second.lock();
  }
  if (!loop) return false;
  TThreadLoop::QueuedEvent quit;
  quit.quit = true;
  loop->Push(quit);
  return true;
}

// ---- TEventTimer ----

TEventTimer::TEventTimer() : TEventControl(1) { timerCode_ = TakeEventCode(); }

// Removes the timer from the loop's set before its memory goes, so Collect never reads it
// afterwards.
TEventTimer::~TEventTimer() { Loop().StopTimer(*this); }

void TEventTimer::Start(unsigned milliseconds) { Loop().StartTimer(*this, milliseconds); }

void TEventTimer::Stop() { Loop().StopTimer(*this); }

bool TEventTimer::Active() const { return Loop().TimerActive(*this); }

bool TEventTimer::HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) {
  if (code != timerCode_) return TEventControl::HandleEvent(code, wParam, lParam);
  // OnTimer runs only for an expiry that is still current.
  if (Loop().TakeTimerExpiry(*this, wParam) && OnTimer) OnTimer(*this);
  return true;
}

}  // namespace qvn::net
