// Event-driven objects: registration, delivery, error handling, running the loop, posting and quit
// requests. See event_target.h.
#include "net/event_target.h"

#include <string>

#include "base/error.h"
#include "net/event_registry.h"
#include "net/loop.h"

namespace qvn::net {

// The block reserved here is one code larger than extraCodes; the extra code is used for delayed
// destruction. For example, TEventTimer passes 1, so two codes are reserved: the first becomes
// destroyCode_ and the second becomes the timer code.
TEventTarget::TEventTarget(int extraCodes) : ownerThread_(std::this_thread::get_id()) {
  int count = 1 + extraCodes;
  // With extraCodes 99 the count is 100 and is accepted; with 100 the count is 101, which one
  // dispatcher cannot hold, so construction fails before anything is registered.
  if (extraCodes < 0 || count > kDispatcherCapacity)
    throw qvn::Error("Cannot reserve " + std::to_string(count) + " event codes on one dispatcher");
  loop_ = TEventRegistry::Register(this, count, dispatcherId_, codes_);
  // The base takes its code first; derived constructors run after it and take the next codes of
  // the same block.
  destroyCode_ = TakeEventCode();
}

TEventTarget::~TEventTarget() { TEventRegistry::Release(*loop_, dispatcherId_, codes_); }

int TEventTarget::TakeEventCode() {
  if (nextCode_ >= codes_.size()) throw qvn::Error("TakeEventCode: no event code left for this object");
  return codes_[nextCode_++];
}

bool TEventTarget::HandleEvent(int code, std::intptr_t, std::intptr_t) {
  // Within the HandleEvent chain, the base knows only the destroy code that Release queues.
  if (code != destroyCode_) return false;
  // Nothing after the delete reads a member, because the object no longer exists once it runs.
  delete this;
  return true;
}

void TEventTarget::Deliver(int code, std::intptr_t wParam, std::intptr_t lParam) {
  try {
    HandleEvent(code, wParam, lParam);
  } catch (const std::exception& e) {
    HandleBgException(e);
  } catch (...) {
    // A thrown value that is not a std::exception is wrapped in qvn::Error, so HandleBgException
    // always receives a std::exception.
    HandleBgException(qvn::Error("Unknown exception in an event handler"));
  }
}

void TEventTarget::HandleBgException(const std::exception& e) {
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

void TEventTarget::RunLoop() {
  std::shared_ptr<TLoop> loop = TEventRegistry::CurrentLoop(true);
  TLoop::QueuedEvent event;
  for (;;) {
    loop->Next(event, true);
    if (event.quit) {
      // The quit request was queued for the thread, but the flag is set on the object whose
      // RunLoop took it.
      terminated_ = true;
      return;
    }
    loop->Dispatch(event);
  }
}

bool TEventTarget::ProcessOne() {
  std::shared_ptr<TLoop> loop = TEventRegistry::CurrentLoop(false);
  TLoop::QueuedEvent event;
  // A thread that has no loop is answered false here instead of being dereferenced.
  if (!loop || !loop->Next(event, false)) return false;
  if (event.quit)
    terminated_ = true;
  else
    loop->Dispatch(event);
  return true;
}

void TEventTarget::ProcessPending() {
  while (ProcessOne()) {
  }
}

// The destroy code goes through the queue, so events queued before Release are still delivered
// first; then the base HandleEvent deletes the object.
void TEventTarget::Release() { PostEvent(*this, destroyCode_); }

void PostEvent(TEventTarget& target, int code, std::intptr_t wParam, std::intptr_t lParam) {
  // The event carries the dispatcher id, and Dispatch uses that id and the code to find the target
  // again.
  target.loop_->Push({false, target.dispatcherId_, code, wParam, lParam});
}

bool PostQuitRequest(std::thread::id thread) {
  std::shared_ptr<TLoop> loop = TEventRegistry::LoopOf(thread);
  if (!loop) return false;
  TLoop::QueuedEvent quit;
  quit.quit = true;
  loop->Push(quit);
  return true;
}

}  // namespace qvn::net
