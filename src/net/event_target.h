// Per-thread event loop as components see it: every event-driven network component belongs to the
// thread that created it and gets all its events there, in the order they were queued, from that
// thread's loop (loop.h). Objects register through the dispatcher registry (event_registry.h).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qvn::net {

class TLoop;

// Most codes one dispatcher serves; an object needing more than this cannot register.
inline constexpr int kDispatcherCapacity = 100;

// Base of every event-driven component. The constructor registers the object on the calling thread
// (reserving 1 + `extraCodes` event codes on one dispatcher of that thread); the destructor releases
// them and discards every event still queued for them. Owner: the creating thread; only PostEvent,
// the quit request and the start of operations may come from other threads.
class TEventTarget {
 public:
  // Handler for errors raised inside the object's own event handlers; clearing `canClose` keeps the
  // object from being aborted afterwards.
  using TBgExceptionEvent = std::function<void(TEventTarget& sender, const std::exception& e, bool& canClose)>;

  explicit TEventTarget(int extraCodes = 0);
  virtual ~TEventTarget();
  TEventTarget(const TEventTarget&) = delete;
  TEventTarget& operator=(const TEventTarget&) = delete;

  std::thread::id OwnerThreadId() const { return ownerThread_; }
  // Set when a loop run on behalf of this object took a quit request.
  bool Terminated() const { return terminated_; }

  TBgExceptionEvent OnBgException;

  // Waits for events of the calling thread and delivers them until a quit request is taken; then sets
  // Terminated and returns. Events queued behind the quit request stay undelivered.
  void RunLoop();
  // Takes one queued event of the calling thread (after collecting socket readiness and due timers
  // without waiting) and answers true; a quit request only sets Terminated. False when nothing is queued.
  bool ProcessOne();
  // ProcessOne until it answers false.
  void ProcessPending();

  // Destroys the object from its own loop later, so it may be called from inside its own handlers.
  // The object must have been created with new.
  void Release();

  // Called with an error raised inside this object's event handling: OnBgException first (its own
  // errors ignored), then AbortComponent unless the handler cleared canClose.
  void HandleBgException(const std::exception& e);

 protected:
  // Hands out the next code of the block reserved at construction; each class of a chain takes its
  // own codes in its constructor. Raises qvn::Error when the block is exhausted (a programming error).
  int TakeEventCode();
  // Branches on the object's codes; a class handles its own and passes the rest to its base.
  // Answers whether the code was known.
  virtual bool HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam);
  // What HandleBgException does after OnBgException when closing is allowed; the base does nothing.
  virtual void AbortComponent() {}

  // The loop of the owning thread (kept alive by the object) and the dispatcher holding the codes.
  TLoop& Loop() const { return *loop_; }
  std::uint64_t DispatcherId() const { return dispatcherId_; }

 private:
  friend class TLoop;
  friend void PostEvent(TEventTarget& target, int code, std::intptr_t wParam, std::intptr_t lParam);
  void Deliver(int code, std::intptr_t wParam, std::intptr_t lParam);

  std::thread::id ownerThread_;
  std::shared_ptr<TLoop> loop_;
  std::uint64_t dispatcherId_ = 0;
  std::vector<int> codes_;
  std::size_t nextCode_ = 0;
  int destroyCode_ = 0;
  bool terminated_ = false;
};

// Appends an event for `target` to its owning thread's queue and returns at once; any thread may call
// it. `code` must be one of the target's codes (from TakeEventCode).
void PostEvent(TEventTarget& target, int code, std::intptr_t wParam = 0, std::intptr_t lParam = 0);

// Queues a quit request for a thread (the calling one included). Answers false when that thread has no
// event loop (it never registered an object or ran a loop).
bool PostQuitRequest(std::thread::id thread);
inline bool PostQuitRequest() { return PostQuitRequest(std::this_thread::get_id()); }
}  // namespace qvn::net
