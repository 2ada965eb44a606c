// The road of an outcome after its letter: kept in order while the database is down, set aside while
// it refuses that one outcome, written once it takes it, handed back at a stop, and kept in the spool file across a
// restart. Also the in-flight set that keeps a second letter from a travelling address.
#include "mailing/outcome_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "mailing/in_flight.h"
#include "mailing/outcome_spool.h"
#include "support/wait.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// A database that cannot be reached while `down` is set, refuses the outcomes of the ids in
// `refused`, and remembers what it took.
struct FakeStore {
  using Result = OutcomeRecorder::Written;
  std::mutex lock;
  std::atomic<bool> down{false};
  std::atomic<int> attempts{0};
  std::set<int32_t> refused;  // guarded by lock
  std::vector<int32_t> written;
  std::vector<int32_t> delayed;

  Result Write(const Outcome& o, bool) {
    ++attempts;
    if (down) return Result::kUnreachable;
    std::lock_guard<std::mutex> guard(lock);
    if (refused.contains(o.id)) return Result::kRefused;
    written.push_back(o.id);
    return Result::kRecorded;
  }
  void Recorded(const Outcome& o, bool late) {
    std::lock_guard<std::mutex> guard(lock);
    if (late) delayed.push_back(o.id);
  }
  std::vector<int32_t> Written() {
    std::lock_guard<std::mutex> guard(lock);
    return written;
  }
};

OutcomeRecorder MakeRecorder(FakeStore& store) {
  return OutcomeRecorder([&store](const Outcome& o, bool retry) { return store.Write(o, retry); }, nullptr,
                         [&store](const Outcome& o, bool late) { store.Recorded(o, late); }, {5ms, 40ms});
}

TEST(OutcomeRecorderTest, OutcomesWaitInOrderWhileTheDatabaseIsDown) {
  FakeStore store;
  store.down = true;
  OutcomeRecorder recorder = MakeRecorder(store);
  for (int32_t id = 1; id <= 3; ++id) recorder.Add({true, id, 0, "a@x"});
  ASSERT_TRUE(test::WaitUntil([&] { return store.attempts >= 5; }));  // retried, with pauses, never dropped
  EXPECT_EQ(recorder.Pending(), 3u);
  store.down = false;
  ASSERT_TRUE(test::WaitUntil([&] { return recorder.Pending() == 0; }));
  EXPECT_EQ(store.Written(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(store.delayed, std::vector<int32_t>{1});  // only the one that failed was late
  EXPECT_TRUE(recorder.Stop(0ms).empty());
}

// One outcome the database keeps refusing (its row deleted, say) is set aside and tried again with
// its own pauses; the outcomes behind it are recorded meanwhile, and it is recorded once taken.
TEST(OutcomeRecorderTest, ARefusedOutcomeHoldsUpNoOther) {
  FakeStore store;
  store.refused = {1};
  OutcomeRecorder recorder = MakeRecorder(store);
  for (int32_t id = 1; id <= 3; ++id) recorder.Add({true, id, 0, "a@x"});
  ASSERT_TRUE(test::WaitUntil([&] { return store.Written() == std::vector<int32_t>{2, 3}; }));
  const int attempts = store.attempts;
  ASSERT_TRUE(test::WaitUntil([&] { return store.attempts >= attempts + 3; }));  // tried again, never dropped
  EXPECT_EQ(recorder.Pending(), 1u);
  recorder.Add({true, 4, 0, "b@x"});
  ASSERT_TRUE(test::WaitUntil([&] { return store.Written().size() == 3; }));
  {
    std::lock_guard<std::mutex> guard(store.lock);
    store.refused.clear();
  }
  ASSERT_TRUE(test::WaitUntil([&] { return recorder.Pending() == 0; }));
  EXPECT_EQ(store.Written(), (std::vector<int32_t>{2, 3, 4, 1}));
  EXPECT_EQ(store.delayed, std::vector<int32_t>{1});
  EXPECT_TRUE(recorder.Stop(0ms).empty());
}

TEST(OutcomeRecorderTest, StopHandsBackWhatTheGraceCouldNotRecord) {
  FakeStore store;
  store.down = true;
  OutcomeRecorder recorder = MakeRecorder(store);
  recorder.Add({true, 7, 0, "a@x"});
  recorder.Add({false, 8, 550, "b@x"});
  std::vector<Outcome> left = recorder.Stop(100ms);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, 7);
  EXPECT_EQ(left[1].code, 550);
}

TEST(OutcomeSpoolTest, OutcomesSurviveInTheFileAndBadLinesAreSkipped) {
  const std::string path = testing::TempDir() + "spool_test.outcomes";
  std::filesystem::remove(path);
  EXPECT_TRUE(LoadSpooledOutcomes(path).empty());  // no file: nothing kept
  SpoolOutcomes(path, {{true, 1, 0, "a@x"}, {false, 2, 10060, "b c@x"}});
  { std::ofstream(path, std::ios::app) << "garbage\r\n"; }
  SpoolOutcomes(path, {{false, 3, 550, "d@x\r\nsent 9 0 forged"}});
  std::vector<Outcome> loaded = LoadSpooledOutcomes(path);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_TRUE(loaded[0].sent);
  EXPECT_EQ(loaded[1].address, "b c@x");
  EXPECT_EQ(loaded[1].code, 10060);
  EXPECT_FALSE(loaded[2].sent);
  EXPECT_EQ(loaded[2].address, "d@xsent 9 0 forged");  // a line break cannot forge an outcome
  std::filesystem::remove(path);
}

TEST(InFlightLettersTest, AnAddressIsClaimedOncePerClientWhateverItsCase) {
  InFlightLetters letters;
  EXPECT_TRUE(letters.Claim(1, "A@x"));
  EXPECT_FALSE(letters.Claim(1, "a@X"));
  EXPECT_TRUE(letters.Claim(1, "b@x"));
  EXPECT_TRUE(letters.Claim(2, "a@x"));
  EXPECT_TRUE(letters.ContainsClient(1));
  letters.Release(1, "a@x");
  letters.Release(1, "b@x");
  EXPECT_FALSE(letters.ContainsClient(1));
  EXPECT_TRUE(letters.ContainsClient(2));
  EXPECT_EQ(letters.Size(), 1u);
}

}  // namespace
}  // namespace qvn
