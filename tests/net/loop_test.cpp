// Per-thread event loop: ordering, quit requests, discarding on destruction, dispatcher overflow,
// errors in handlers, cross-thread posting, timers and the finalized-registry misuse error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/event_target.h"
#include "net/event_timer.h"

namespace qvn::net {
namespace {

// Records the wParam of every event delivered on its one code; wParam -1 makes the handler throw.
class Probe : public TEventTarget {
 public:
  explicit Probe(int extraCodes = 0) : TEventTarget(1 + extraCodes) { code = TakeEventCode(); }
  void Post(std::intptr_t value) { PostEvent(*this, code, value); }
  int code = 0;
  std::vector<std::intptr_t> seen;
  int aborts = 0;
  std::function<void()> onEvent;

 protected:
  bool HandleEvent(int c, std::intptr_t w, std::intptr_t l) override {
    if (c != code) return TEventTarget::HandleEvent(c, w, l);
    seen.push_back(w);
    if (onEvent) onEvent();
    if (w == -1) throw std::runtime_error("handler failed");
    return true;
  }
  void AbortComponent() override { ++aborts; }
};

TEST(EventLoop, PostedEventsInOrderAndQuitEndsRunLoopAtOnce) {
  Probe probe;
  for (int i = 0; i < 5; ++i) probe.Post(i);
  ASSERT_TRUE(PostQuitRequest());
  probe.Post(99);
  probe.RunLoop();
  EXPECT_TRUE(probe.Terminated());
  EXPECT_EQ(probe.seen, (std::vector<std::intptr_t>{0, 1, 2, 3, 4}));
  // The event behind the quit request is discarded with the object, never delivered.
}

TEST(EventLoop, EventsBehindQuitStayUndeliveredByThatRun) {
  auto* probe = new Probe;
  probe->Post(1);
  PostQuitRequest();
  probe->Post(2);
  probe->RunLoop();
  EXPECT_EQ(probe->seen, (std::vector<std::intptr_t>{1}));
  delete probe;
  Probe other;
  other.ProcessPending();  // nothing of the destroyed object reaches anyone
  EXPECT_TRUE(other.seen.empty());
}

TEST(EventLoop, ProcessOneOnEmptyQueueAnswersFalseWithoutWaiting) {
  Probe probe;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.ProcessOne());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  probe.Post(7);
  EXPECT_TRUE(probe.ProcessOne());
  EXPECT_FALSE(probe.ProcessOne());
  EXPECT_EQ(probe.seen, (std::vector<std::intptr_t>{7}));
  PostQuitRequest();
  EXPECT_TRUE(probe.ProcessOne());  // the quit request is consumed and only sets the flag
  EXPECT_TRUE(probe.Terminated());
}

TEST(EventLoop, DestroyedObjectsQueuedEventsAreNeverDelivered) {
  Probe keeper;
  std::vector<std::intptr_t> lost;
  {
    Probe doomed;
    doomed.Post(1);
    doomed.Post(2);
    keeper.Post(3);
    lost = doomed.seen;
  }
  // A new object may reuse the freed codes: it must not receive the old events.
  Probe successor;
  keeper.ProcessPending();
  EXPECT_TRUE(lost.empty());
  EXPECT_TRUE(successor.seen.empty());
  EXPECT_EQ(keeper.seen, (std::vector<std::intptr_t>{3}));
}

TEST(EventLoop, FullDispatcherGetsASecondOneAndBothDeliver) {
  Probe first(60);                     // 62 codes
  Probe second(60);                    // does not fit beside the first: a second dispatcher
  EXPECT_EQ(first.code, second.code);  // same code number, so different dispatchers
  Probe third(30);                     // fits beside the first
  first.Post(1);
  second.Post(2);
  third.Post(3);
  first.ProcessPending();
  EXPECT_EQ(first.seen, (std::vector<std::intptr_t>{1}));
  EXPECT_EQ(second.seen, (std::vector<std::intptr_t>{2}));
  EXPECT_EQ(third.seen, (std::vector<std::intptr_t>{3}));
  EXPECT_THROW(Probe tooBig(kDispatcherCapacity), qvn::Error);
}

TEST(EventLoop, HandlerErrorsReachOnBgExceptionAndTheLoopGoesOn) {
  Probe probe;
  std::vector<std::string> errors;
  probe.OnBgException = [&](TEventTarget&, const std::exception& e, bool& canClose) {
    errors.push_back(e.what());
    canClose = errors.size() > 1;  // the first error keeps the object, the second aborts it
  };
  probe.Post(-1);
  probe.Post(5);
  probe.Post(-1);
  PostQuitRequest();
  probe.RunLoop();
  EXPECT_EQ(probe.seen, (std::vector<std::intptr_t>{-1, 5, -1}));
  EXPECT_EQ(errors, (std::vector<std::string>{"handler failed", "handler failed"}));
  EXPECT_EQ(probe.aborts, 1);

  Probe bare;  // without a handler the default is to abort
  bare.OnBgException = [](TEventTarget&, const std::exception&, bool&) { throw std::runtime_error("ignored"); };
  bare.Post(-1);
  bare.ProcessPending();
  EXPECT_EQ(bare.aborts, 1);
}

TEST(EventLoop, PostsFromManyThreadsArriveInEachThreadsOrder) {
  Probe probe;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&probe, t] {
      for (int i = 0; i < kEach; ++i) probe.Post(t * kEach + i);
    });
  std::atomic<int> delivered{0};
  probe.onEvent = [&] {
    if (++delivered == kThreads * kEach) PostQuitRequest(probe.OwnerThreadId());
  };
  probe.RunLoop();
  for (auto& t : posters) t.join();
  ASSERT_EQ(probe.seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<std::intptr_t> last(kThreads, -1);
  for (std::intptr_t v : probe.seen) {
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
}

TEST(EventLoop, QuitFromAnotherThreadWakesAWaitingLoop) {
  Probe probe;
  std::thread::id owner = std::this_thread::get_id();
  std::thread other([owner] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostQuitRequest(owner);
  });
  probe.RunLoop();
  other.join();
  EXPECT_TRUE(probe.Terminated());
  EXPECT_FALSE(PostQuitRequest(std::thread::id()));
}

TEST(EventLoop, ReleaseDestroysTheObjectFromItsOwnHandler) {
  static int destroyed;
  struct SelfReleasing : Probe {
    ~SelfReleasing() override { ++destroyed; }
  };
  destroyed = 0;
  auto* obj = new SelfReleasing;
  obj->onEvent = [obj] { obj->Release(); };
  obj->Post(1);
  obj->Post(2);  // still delivered: it was queued before the destruction code
  Probe keeper;
  keeper.ProcessPending();
  EXPECT_EQ(destroyed, 1);
}

TEST(EventLoop, EachThreadRunsItsOwnLoop) {
  constexpr int kThreads = 16;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ok] {
      Probe probe;
      probe.onEvent = [&probe] {
        if (probe.OwnerThreadId() == std::this_thread::get_id() && probe.seen.size() == 3) PostQuitRequest();
      };
      for (int i = 0; i < 3; ++i) probe.Post(i);
      probe.RunLoop();
      if (probe.seen.size() == 3) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads);
}

TEST(EventTimer, FiresOnceOnItsThreadAndStopOrRestartDropsTheOldExpiry) {
  TEventTimer timer;
  int fired = 0;
  timer.OnTimer = [&](TEventTimer&) {
    ++fired;
    PostQuitRequest();
  };
  timer.Start(10);
  EXPECT_TRUE(timer.Active());
  timer.RunLoop();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.Active());

  // A stopped timer never fires, even when its expiry was already due.
  timer.Start(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  timer.Stop();
  timer.ProcessPending();
  EXPECT_EQ(fired, 1);

  // Restarted from another thread: only the new deadline counts, delivered on the owner.
  std::thread::id seenOn;
  timer.OnTimer = [&](TEventTimer&) {
    ++fired;
    seenOn = std::this_thread::get_id();
    PostQuitRequest();
  };
  timer.Start(100000);
  std::thread other([&timer] { timer.Start(5); });
  other.join();
  timer.RunLoop();
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(seenOn, std::this_thread::get_id());
}

TEST(EventTimer, ManyTimersFireInDeadlineOrder) {
  std::vector<std::unique_ptr<TEventTimer>> timers;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    timers.push_back(std::make_unique<TEventTimer>());
    timers.back()->OnTimer = [&order, i](TEventTimer&) {
      order.push_back(i);
      if (order.size() == 5) PostQuitRequest();
    };
  }
  for (int i = 4; i >= 0; --i) timers[i]->Start(static_cast<unsigned>(10 + 15 * i));
  timers[0]->RunLoop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// After static destruction has begun, a registration is a programming error with a fixed text.
bool gRegisterAtExit = false;
__attribute__((destructor)) void RegisterAfterExit() {
  if (!gRegisterAtExit) return;
  try {
    Probe late;
  } catch (const qvn::Error& e) {
    fprintf(stderr, "%s\n", e.what());
    fflush(stderr);
    _exit(3);
  }
  _exit(4);
}

TEST(EventLoopDeathTest, RegistrationAfterFinalizationIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gRegisterAtExit = true;
        exit(0);
      },
      ::testing::ExitedWithCode(3), "Unit is already finalized, check your threads!!!");
}

}  // namespace
}  // namespace qvn::net
