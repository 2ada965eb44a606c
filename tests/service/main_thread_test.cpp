// Calls handed to the main thread: they run there, in order, while the caller waits.
#include "service/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qvn {
namespace {

// Serves calls on this (the test's) thread while `work` runs on other threads; returns when it is done.
void ServeWhile(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  BecomeMainThread();
  std::thread worker([&] {
    work();
    done = true;
    WakeMainThread();
  });
  ServeMainThreadCalls([&] { return done.load(); });
  worker.join();
}

TEST(MainThread, AnotherThreadsCallRunsHereAndTheCallerWaits) {
  const std::thread::id main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  bool seen_by_caller = false;
  ServeWhile([&] {
    int value = 0;
    Synchronize([&] {
      ran_on = std::this_thread::get_id();
      value = 42;
    });
    seen_by_caller = value == 42;  // the call has run by the time Synchronize returns
  });
  EXPECT_EQ(ran_on, main_id);
  EXPECT_TRUE(seen_by_caller);
}

TEST(MainThread, ManyCallersAreServedOneAtATime) {
  const std::thread::id main_id = std::this_thread::get_id();
  long counter = 0;  // touched only by the main thread: a sanitizer run would see any other access
  bool all_on_main = true;
  ServeWhile([&] {
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
          Synchronize([&] {
            ++counter;
            all_on_main = all_on_main && std::this_thread::get_id() == main_id;
          });
      });
    }
    for (std::thread& c : callers) c.join();
  });
  EXPECT_EQ(counter, 8 * 200);
  EXPECT_TRUE(all_on_main);
}

TEST(MainThread, AnErrorOfTheCallReachesTheCaller) {
  std::string message;
  ServeWhile([&] {
    try {
      Synchronize([] { throw Error("Open failed"); });
    } catch (const Error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "Open failed");
}

TEST(MainThread, WithoutAServerTheCallRunsOnTheCaller) {
  std::thread::id ran_on;
  std::thread caller([&] { Synchronize([&] { ran_on = std::this_thread::get_id(); }); });
  std::thread::id caller_id = caller.get_id();
  caller.join();
  EXPECT_EQ(ran_on, caller_id);
}

}  // namespace
}  // namespace qvn
