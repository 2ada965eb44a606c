// One-shot timer delivered as an event on its owning thread's loop.
#pragma once

#include <functional>

#include "net/event_target.h"

namespace qvn::net {

// One-shot timer delivered as an event on the owning thread's loop. Start and Stop may be called from
// any thread; a stopped or restarted timer never delivers its earlier expiry.
class TEventTimer : public TEventTarget {
 public:
  using TTimerEvent = std::function<void(TEventTimer& sender)>;

  TEventTimer();
  ~TEventTimer() override;

  TTimerEvent OnTimer;

  // Arms the timer to fire once after `milliseconds` (restarting it when already armed).
  void Start(unsigned milliseconds);
  // Disarms it; an expiry already queued but not delivered is dropped.
  void Stop();
  // True from Start until the expiry is delivered or Stop.
  bool Active() const;

 protected:
  bool HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) override;

 private:
  int timerCode_ = 0;  // its deadline and generation are kept by the owning thread's loop
};

}  // namespace qvn::net
