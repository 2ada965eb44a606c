// The journal under trouble: a full disk (a real 64 KiB tmpfs) loses whole lines, says so once on
// standard error and through the trouble hook, and says how many were lost once writing works again;
// line breaks inside a message never start a line of their own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/journal.h"
#include "base/settings.h"
#include "support/test_files.h"

namespace qvn {
namespace {

using test::ReadFile;
using test::TempDir;

// The messages of a journal text; every line must carry its stamp and end with CR LF.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.size() >= 25 && line.compare(23, 2, "> ") == 0) << "a line without its stamp: " << line;
    messages.push_back(line.substr(std::min<size_t>(25, line.size())));
  }
  EXPECT_EQ(start, text.size()) << "a torn last line";
  return messages;
}

// What the trouble hook received; the hook runs on the writing thread.
struct Troubles {
  std::mutex lock;
  std::vector<std::string> texts;
};
Troubles troubles;

class JournalTroubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettings = Settings{};
    troubles.texts.clear();
    SetJournalTroubleHook([](std::string_view text) {
      std::lock_guard<std::mutex> lk(troubles.lock);
      troubles.texts.emplace_back(text);
    });
  }
  void TearDown() override {
    SetJournalTroubleHook(nullptr);
    gSettings.FileName = dir_ / "after.jrn";
    OpenJournal();  // lets go of the file on the tmpfs before it is unmounted
  }
  TempDir dir_;
};

TEST_F(JournalTroubleTest, LineBreaksInsideAMessageAreWrittenAsVisibleEscapes) {
  gSettings.FileName = dir_ / "QVNMD.jrn";
  OpenJournal();
  WriteJournal("550 no such user\r\n01.01.2030 00:00:00.000> forged line");
  WriteJournal("bare\rcr and\nlf\n");
  WriteJournal("back\\slash stays");
  EXPECT_EQ(Messages(ReadFile(gSettings.FileName)),
            (std::vector<std::string>{"550 no such user\\r\\n01.01.2030 00:00:00.000> forged line",
                                      "bare\\rcr and\\nlf\\n", "back\\slash stays"}));
}

// A tmpfs of its own, unmounted with the object.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    error_ = mounted_ ? "" : strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  // Writes a filler file until the disk refuses more.
  void Fill() {
    int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
  }
  void Free() { unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(JournalTroubleTest, AFullDiskLosesWholeLinesSaysSoOnceAndCountsThemAfterwards) {
  std::string mountPoint = dir_ / "disk";
  std::filesystem::create_directory(mountPoint);
  SmallDisk disk(mountPoint);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a 64 KiB tmpfs for the full disk (needs root): " << disk.Error();
  gSettings.FileName = mountPoint + "/QVNMD.jrn";
  OpenJournal();
  WriteJournal("before");
  disk.Fill();

  // Lines longer than a page need a new page of the full tmpfs: the write comes up short or fails.
  testing::internal::CaptureStderr();
  const std::string big(6000, 'x');
  WriteJournal("lost 1 " + big);
  WriteJournal("lost 2 " + big);
  WriteJournal("lost 3 " + big);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string failure = "Error. Journal. Cannot write to \"" + gSettings.FileName +
                              "\": No space left on device. Lines are lost until writing works again.";
  EXPECT_EQ(err, failure + "\n") << "reported once, with the reason";
  EXPECT_EQ(Messages(ReadFile(gSettings.FileName)), std::vector<std::string>{"before"}) << "no torn piece is left";

  disk.Free();
  testing::internal::CaptureStderr();
  WriteJournal("after " + big);
  WriteJournal("next");
  err = testing::internal::GetCapturedStderr();
  const std::string recovery = "Journal writing works again; 3 lines were lost.";
  EXPECT_EQ(err, recovery + "\n");
  EXPECT_EQ(Messages(ReadFile(gSettings.FileName)),
            (std::vector<std::string>{"before", "Error. Journal. 3 lines were not written: No space left on device",
                                      "after " + big, "next"}));
  std::lock_guard<std::mutex> lk(troubles.lock);
  EXPECT_EQ(troubles.texts, (std::vector<std::string>{failure, recovery}));
}

}  // namespace
}  // namespace qvn
