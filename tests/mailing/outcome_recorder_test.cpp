// The road of an outcome after its letter: kept in order while the database is down, set aside while
// it refuses that one outcome, written once it takes it, in batches again once the database takes
// outcomes after a failure, and handed back at a stop. Also the in-flight set that keeps a second letter from a
// travelling address.
#include "mailing/outcome_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "mailing/in_flight.h"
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
  std::vector<size_t> batches;  // the size of each batch written
  int singles = 0;              // outcomes written in a transaction of their own

  Result Write(const Outcome& o, bool) {
    ++attempts;
    if (down) return Result::kUnreachable;
    std::lock_guard<std::mutex> guard(lock);
    if (refused.contains(o.id)) return Result::kRefused;
    written.push_back(o.id);
    ++singles;
    return Result::kRecorded;
  }
  // One transaction of several outcomes: all or none.
  bool WriteBatch(const std::vector<Outcome>& outcomes) {
    ++attempts;
    if (down) return false;
    std::lock_guard<std::mutex> guard(lock);
    for (const Outcome& o : outcomes)
      if (refused.contains(o.id)) return false;
    for (const Outcome& o : outcomes) written.push_back(o.id);
    batches.push_back(outcomes.size());
    return true;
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

std::vector<int32_t> Ids(const std::vector<Outcome>& outcomes) {
  std::vector<int32_t> ids;
  for (const Outcome& o : outcomes) ids.push_back(o.id);
  return ids;
}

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

// A full disk: every write fails until room is made. Then the first commit brings the whole backlog
// back in batches (not one transaction each, with pauses of up to a minute), and the recorder says
// once that the backlog is written, which lets the database shrink its log.
TEST(OutcomeRecorderTest, AfterAFullDiskTheBacklogGoesInBatchesAndDrainsOnce) {
  FakeStore store;
  store.refused = {1, 2, 3, 4, 5, 6, 7, 8};  // the database answers, and takes nothing
  std::atomic<int> drained{0};
  OutcomeRecorder recorder([&store](const Outcome& o, bool retry) { return store.Write(o, retry); },
                           [&store](const std::vector<Outcome>& b) { return store.WriteBatch(b); },
                           [&store](const Outcome& o, bool late) { store.Recorded(o, late); }, {20ms, 10s},
                           [&drained] { ++drained; });
  for (int32_t id = 1; id <= 8; ++id) recorder.Add({true, id, 0, "a@x"});
  ASSERT_TRUE(test::WaitUntil([&] { return store.attempts >= 20; }));  // each tried alone, pauses growing
  {
    std::lock_guard<std::mutex> guard(store.lock);
    store.refused.clear();
  }
  recorder.Add({true, 9, 0, "b@x"});  // the first commit after the disk has room again
  ASSERT_TRUE(test::WaitUntil([&] { return recorder.Pending() == 0; }, std::chrono::seconds(5)))
      << "the backlog waited out its pauses";
  EXPECT_EQ(store.Written().size(), 9u);
  {
    std::lock_guard<std::mutex> guard(store.lock);
    EXPECT_LE(store.singles, 2) << "the backlog went one transaction per outcome";
    EXPECT_FALSE(store.batches.empty());
  }
  ASSERT_TRUE(test::WaitUntil([&] { return drained == 1; }));
  EXPECT_TRUE(recorder.Stop(0ms).empty());
  EXPECT_EQ(drained, 1);
}

// Outcomes kept by an earlier stop: the hook runs once the last of them is committed, and one the
// database answered and refused comes back from a stop marked as declined.
TEST(OutcomeRecorderTest, ResumedOutcomesReportWhenAllAreRecorded) {
  FakeStore store;
  store.refused = {2};
  std::atomic<int> allRecorded{0};
  OutcomeRecorder recorder([&store](const Outcome& o, bool retry) { return store.Write(o, retry); }, nullptr,
                           [&store](const Outcome& o, bool late) { store.Recorded(o, late); }, {1s, 10s});
  recorder.Resume({{true, 1, 0, "a@x", true}, {true, 2, 0, "b@x", true}}, [&allRecorded] { ++allRecorded; });
  recorder.Add({true, 3, 0, "c@x"});
  ASSERT_TRUE(test::WaitUntil([&] { return store.Written().size() == 2; }));
  EXPECT_EQ(allRecorded, 0) << "one kept outcome is still unrecorded";
  {
    std::lock_guard<std::mutex> guard(store.lock);
    store.refused = {4};
  }
  ASSERT_TRUE(test::WaitUntil([&] { return allRecorded == 1; }));

  // 4 is refused while the database takes 5; 6 is refused too, but nothing was taken after it: the
  // database may be refusing everything (locked, full), which says nothing about 6 itself.
  const int attempts = store.attempts;
  recorder.Resume({{true, 4, 0, "d@x", true}}, nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return store.attempts > attempts; }));
  recorder.Add({true, 5, 0, "e@x"});
  ASSERT_TRUE(test::WaitUntil([&] { return store.Written().size() == 4; }));
  {
    std::lock_guard<std::mutex> guard(store.lock);
    store.refused.insert(6);
  }
  recorder.Resume({{true, 6, 0, "f@x", true}}, nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return recorder.Pending() == 2; }));
  store.down = true;
  recorder.Add({true, 7, 0, "g@x"});
  std::vector<Outcome> left = recorder.Stop(0ms);
  ASSERT_EQ(Ids(left), (std::vector<int32_t>{4, 6, 7}));
  EXPECT_TRUE(left[0].kept && left[0].declined) << "refused while the database took others";
  EXPECT_FALSE(left[1].declined) << "refused when the database took nothing after it";
  EXPECT_FALSE(left[2].kept || left[2].declined) << "never reached the database";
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
  EXPECT_TRUE(letters.Contains(1, "A@x")) << "released after the poll began: still left out";
  letters.BeginPoll();
  EXPECT_FALSE(letters.ContainsClient(1));
  EXPECT_TRUE(letters.ContainsClient(2));
  EXPECT_EQ(letters.Size(), 1u);
}

}  // namespace
}  // namespace qvn
