// Loop threads: posted tasks run in order on the loop's own thread, a task's error does not stop the
// ones after it, and an object a task creates gets its events on that thread.
#include "net/session_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/event_timer.h"
#include "support/wait.h"

namespace qvn::net {
namespace {

TEST(LoopThreadTest, TasksRunInPostOrderOnTheLoopThreadPastAFailingOne) {
  TSessionThread loop;
  std::mutex lock;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  constexpr int kTasks = 500;
  for (int i = 0; i < kTasks; ++i) {
    loop.Post([&, i] {
      if (i == 7) throw std::runtime_error("task failed");
      std::lock_guard<std::mutex> guard(lock);
      ran.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return ran.size() == kTasks - 1;
  }));
  for (size_t k = 0; k < ran.size(); ++k) EXPECT_EQ(ran[k], k < 7 ? int(k) : int(k) + 1);
  for (std::thread::id id : threads) EXPECT_EQ(id, loop.Id());
  EXPECT_NE(loop.Id(), std::this_thread::get_id());
}

TEST(LoopThreadTest, AnObjectMadeByATaskGetsItsEventsOnTheLoopThread) {
  TSessionThread& loop = NextSessionLoop();
  std::atomic<bool> fired{false};
  std::atomic<bool> onLoop{false};
  loop.Post([&] {
    auto* timer = new TEventTimer;
    timer->OnTimer = [&, timer](TEventTimer&) {
      onLoop = std::this_thread::get_id() == loop.Id();
      fired = true;
      timer->Release();
    };
    timer->Start(10);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return fired.load(); }));
  EXPECT_TRUE(onLoop);
}

}  // namespace
}  // namespace qvn::net
