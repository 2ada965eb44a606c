// One-shot timer: see event_timer.h. The owning thread's loop keeps the deadline and the generation.
#include "net/event_timer.h"

#include "net/loop.h"

namespace qvn::net {

TEventTimer::TEventTimer() : TEventTarget(1) { timerCode_ = TakeEventCode(); }

TEventTimer::~TEventTimer() { Stop(); }

void TEventTimer::Start(unsigned milliseconds) { Loop().StartTimer(DispatcherId(), timerCode_, milliseconds); }

void TEventTimer::Stop() { Loop().StopTimer(DispatcherId(), timerCode_); }

bool TEventTimer::Active() const { return Loop().TimerActive(DispatcherId(), timerCode_); }

bool TEventTimer::HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) {
  if (code != timerCode_) return TEventTarget::HandleEvent(code, wParam, lParam);
  if (Loop().TakeTimerExpiry(DispatcherId(), timerCode_, wParam) && OnTimer) OnTimer(*this);
  return true;
}

}  // namespace qvn::net
