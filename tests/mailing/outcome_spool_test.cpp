// The spool file as a stop leaves it and a start reads it: every line checked, a damaged or repeated
// line skipped and journaled by its number, an outcome the database refused twice set aside, the
// file replaced whole, never followed through a symbolic link, and a file that cannot be written
// reported outcome by outcome.
#include "mailing/outcome_spool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mailing_support.h"
#include "support/test_files.h"

namespace qvn {
namespace {

using test::JournalFile;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::vector<int32_t> Ids(const std::vector<Outcome>& outcomes) {
  std::vector<int32_t> ids;
  for (const Outcome& o : outcomes) ids.push_back(o.id);
  return ids;
}

// The spool's text for these outcomes, as a stop writes it.
std::string SpoolText(const TempDir& dir, const std::vector<Outcome>& outcomes) {
  const std::string path = dir / "make.outcomes";
  KeepOutcomes(path, outcomes);
  std::string text = ReadFile(path);
  std::filesystem::remove(path);
  return text;
}

TEST(OutcomeSpoolTest, AStopKeepsEachOutcomeOnACheckedLineAndTheStartReadsThemBack) {
  TempDir dir;
  JournalFile journal(dir);
  const std::string path = dir / "QVNMD.outcomes";
  EXPECT_TRUE(LoadSpooledOutcomes(path).empty());  // no file: nothing kept
  EXPECT_EQ(KeepOutcomes(path, {{true, 1, 0, "a@x"}, {false, 2, 10060, "b c@x"}, {false, 3, 550, "d@x\r\nsent 9 0 f"}}),
            3u);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 8u) << text;  // the check, then the outcome
  EXPECT_EQ(text.substr(8, 15), " sent 1 0 a@x\r\n") << text;
  std::vector<Outcome> loaded = LoadSpooledOutcomes(path);
  ASSERT_EQ(Ids(loaded), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(loaded[0].sent && loaded[0].kept);
  EXPECT_EQ(loaded[1].address, "b c@x");
  EXPECT_EQ(loaded[1].code, 10060);
  EXPECT_EQ(loaded[2].address, "d@xsent 9 0 f");  // a line break cannot forge an outcome
  EXPECT_TRUE(std::filesystem::exists(path)) << "the start keeps the file until the outcomes are committed";

  // The next stop replaces what this process loaded with what is still unrecorded.
  EXPECT_EQ(KeepOutcomes(path, {loaded[1]}), 1u);
  EXPECT_EQ(Ids(LoadSpooledOutcomes(path)), std::vector<int32_t>{2});
  EXPECT_EQ(KeepOutcomes(path, {}), 0u);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing left to keep: the loaded file goes";
}

// Each damaged line is skipped with its number and its text set aside; the good lines load.
TEST(OutcomeSpoolTest, DamagedAndRepeatedLinesAreSkippedByNumber) {
  TempDir dir;
  JournalFile journal(dir);
  const std::string good = SpoolText(dir, {{true, 1, 0, "a@x"}, {true, 2, 0, "b@x"}});
  const size_t second = good.find("\r\n") + 2;
  std::string forged = good;
  forged[forged.find("sent 2") + 5] = '7';  // the id changed by hand: its check no longer matches
  struct Case {
    const char* name;
    std::string text;
    std::vector<int32_t> loaded;
    std::string journal;
  };
  const std::string path = dir / "QVNMD.outcomes";
  for (const Case& c : std::vector<Case>{
           {"cut last line",
            good.substr(0, good.size() - 5),
            {1},
            "Unreadable line 2 in " + path + " skipped: it is cut short"},
           {"forged line", forged, {1}, "Unreadable line 2 in " + path + " skipped: its check does not match"},
           {"line without a check among checked ones",
            good + "sent 3 0 c@x\r\n",
            {1, 2},
            "Unreadable line 3 in " + path + " skipped: it carries no check"},
           {"repeated line", good + good.substr(second), {1, 2}, "Repeated line 3 in " + path + " skipped"},
           {"older daemon's file without checks", "sent 5 0 e@x\r\nrefused 6 550 f@x\r\n", {5, 6}, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(RejectedSpoolPath(path));
    WriteFile(path, c.text);
    EXPECT_EQ(Ids(LoadSpooledOutcomes(path)), c.loaded);
    if (!c.journal.empty()) {
      EXPECT_EQ(journal.Count(c.journal), 1u);
    }
    const bool unreadable = c.journal.starts_with("Unreadable");
    EXPECT_EQ(std::filesystem::exists(RejectedSpoolPath(path)), unreadable) << "a failed line's text is kept aside";
    KeepOutcomes(path, {});
  }
}

// An outcome carried over from an earlier run that the database refused again goes to the
// .rejected file instead of round after round in the spool; one it never reached stays spooled.
TEST(OutcomeSpoolTest, AKeptOutcomeTheDatabaseRefusedAgainIsSetAside) {
  TempDir dir;
  JournalFile journal(dir);
  const std::string path = dir / "QVNMD.outcomes";
  Outcome refusedAgain{true, 404, 0, "gone@x", /*kept=*/true, /*declined=*/true};
  Outcome unreached{true, 5, 0, "e@x", /*kept=*/true, /*declined=*/false};
  Outcome fresh{true, 6, 0, "f@x", /*kept=*/false, /*declined=*/true};
  EXPECT_EQ(KeepOutcomes(path, {refusedAgain, unreached, fresh}), 2u);
  EXPECT_EQ(Ids(LoadSpooledOutcomes(path)), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(Ids(LoadSpooledOutcomes(RejectedSpoolPath(path))), std::vector<int32_t>{404});
  EXPECT_EQ(journal.Count("Result set aside in " + RejectedSpoolPath(path) +
                          ": the database refused it again. ID: 404 gone@x sent"),
            1u);
}

TEST(OutcomeSpoolTest, ASymbolicLinkIsNeverFollowed) {
  TempDir dir;
  JournalFile journal(dir);
  const std::string path = dir / "QVNMD.outcomes";
  const std::string target = dir / "elsewhere";
  WriteFile(target, "precious\r\n");
  std::filesystem::create_symlink(target, path);
  try {
    LoadSpooledOutcomes(path);
    ADD_FAILURE() << "a symbolic link was read";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read " + path + ": it is a symbolic link, which the daemon does not follow");
  }
  EXPECT_EQ(KeepOutcomes(path, {{true, 1, 0, "a@x"}}), 0u);
  EXPECT_EQ(ReadFile(target), "precious\r\n");
  EXPECT_TRUE(OutcomesLost());
}

}  // namespace
}  // namespace qvn
