// The real qvnmd process started in a temporary base folder: start lines, refused starts, stop by
// signal, a second daemon on the same journal, systemd notification, and the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/profile.h"
#include "support/notify_socket.h"
#include "support/process.h"
#include "support/qvnmd.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace qvn {
namespace {

using test::JournalMessages;
using test::Qvnmd;
using test::ReadFile;
using test::TempDir;
using test::WaitUntil;
using test::WriteFile;
using Lines = std::vector<std::string>;

// Each test gets a fresh temporary base folder; the daemon puts its default journal, QVNMD.jrn,
// inside it.
class DaemonTest : public ::testing::Test {
 protected:
  // The journal path the daemon writes into a settings file that lacks one.
  std::string Journal() const { return base_ / "QVNMD.jrn"; }
  Lines Messages() const { return JournalMessages(Journal()); }
  // Reads the whole journal on each call, so it can be polled inside WaitUntil.
  bool JournalHas(const std::string& message) const {
    Lines m = Messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }
  // Mailing is on unless the settings turn it off, and a start with mailing on refuses without all
  // three templates.
  void WriteTemplates() {
    WriteFile(base_ / "qvnmdmailheader.txt", "Hello\r\n");
    WriteFile(base_ / "qvnmdmailfooter.txt", "Bye\r\n");
    WriteFile(base_ / "qvnmdmailinvalidfooter.txt", "Ask us\r\n");
  }
  // Runs the daemon until its start is over: true when it started, false when it refused.
  bool StartAndWait(Qvnmd& daemon) {
    // Stops waiting at the start line or at the process's exit; the expectation fails only when
    // WaitUntil gives up. A daemon that exited after writing the start line still counts as
    // refused.
    EXPECT_TRUE(WaitUntil([&] { return JournalHas("QVN Mail Daemon started...") || !daemon.Running(); }));
    return daemon.Running();
  }

  TempDir base_;
};

// Keeps the messages that are the host's own, in order (a running worker may add its own lines).
Lines HostLines(const Lines& all) {
  // The host's fixed lines; "Error. Init" lines are kept by prefix because their detail varies.
  static const Lines kHost = {"Starting QVN Mail Daemon service...", "Mail Daemon service disabled [MDEnabled = 0]...",
                              "Mail Daemon thread started...",       "QVN Mail Daemon started...",
                              "Mail Daemon thread stopped...",       "QVN Mail Daemon stopped..."};
  Lines kept;
  // Worker lines are dropped but the host lines keep their order.
  for (const std::string& m : all)
    if (std::find(kHost.begin(), kHost.end(), m) != kHost.end() || m.starts_with("Error. Init")) kept.push_back(m);
  return kept;
}

TEST_F(DaemonTest, DisabledMailingStartsAndStopsWithTheExactLines) {
  // A value of 2 disables mailing just as 0 does, and the journal line reads "MDEnabled = 0" for
  // both.
  for (const char* value : {"0", "2"}) {
    // A folder of its own per value, so the second run finds no journal or settings left by the
    // first.
    TempDir base;
    WriteFile(base / "QVNMD.ini", std::string("[Management]\r\nMDEnabled=") + value + "\r\n");
    Qvnmd daemon({"--base-dir", base.path()});
    // Waits for exactly three lines or for an exit; an exited daemon then fails the comparison
    // below.
    ASSERT_TRUE(WaitUntil([&] { return JournalMessages(base / "QVNMD.jrn").size() == 3 || !daemon.Running(); }));
    EXPECT_EQ(JournalMessages(base / "QVNMD.jrn"),
              (Lines{"Starting QVN Mail Daemon service...", "Mail Daemon service disabled [MDEnabled = 0]...",
                     "QVN Mail Daemon started..."}))
        << "MDEnabled=" << value;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_EQ(JournalMessages(base / "QVNMD.jrn").back(), "QVN Mail Daemon stopped...");
    // The stop adds exactly one line, four in all.
    EXPECT_EQ(JournalMessages(base / "QVNMD.jrn").size(), 4u);
    // QVNMDLang_ru.ini is written even with mailing off, while no template is written.
    EXPECT_TRUE(test::Exists(base / "QVNMDLang_ru.ini"));
    EXPECT_FALSE(test::Exists(base / "qvnmdmailheader.txt")) << "no template was needed";
    EXPECT_EQ(daemon.Err(), "");
  }
}

TEST_F(DaemonTest, MissingSettingsFileStartsWithDefaultsAndTheWorker) {
  WriteTemplates();
  Qvnmd daemon({"--base-dir", base_.path()});
  ASSERT_TRUE(StartAndWait(daemon)) << daemon.Err();
  Profile ini(base_ / "QVNMD.ini");
  // With no settings file the daemon writes one holding the defaults, including the journal path
  // inside the base folder.
  EXPECT_EQ(ini.ReadString("Journal", "FileName", ""), Journal());
  EXPECT_EQ(ini.ReadString("ORACLE", "TNS", ""), "VORANTIK");
  EXPECT_EQ(ini.ReadString("Management", "MDEnabled", ""), "1");
  struct stat st;
  ASSERT_EQ(stat((base_ / "QVNMD.ini").c_str(), &st), 0);
  // The 07777 mask includes the setuid, setgid and sticky bits, so only exactly 0600 passes.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(HostLines(Messages()),
            (Lines{"Starting QVN Mail Daemon service...", "Mail Daemon thread started...", "QVN Mail Daemon started...",
                   "Mail Daemon thread stopped...", "QVN Mail Daemon stopped..."}));
}

// A settings file that holds every key starts as it is, read-only or a symbolic link, and keeps
// its bytes and its time; a number with text after it is read, and one without digits is journaled.
TEST_F(DaemonTest, CompleteSettingsFileStartsUntouchedEvenReadOnlyOrLinked) {
  // The first run adds every missing key to this partial file, which then becomes the complete
  // file used below.
  WriteFile(base_ / "QVNMD.ini", "[Management]\r\nMDEnabled=0\r\n");
  {
    Qvnmd first({"--base-dir", base_.path()});
    ASSERT_TRUE(StartAndWait(first)) << first.Err();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
  }
  std::string complete = ReadFile(base_ / "QVNMD.ini");
  // 11 is the length of "SMTPPort=25"; the added trailing comment must still read as port 25.
  complete.replace(complete.find("SMTPPort=25"), 11, "SMTPPort=25 ; the relay");
  // 12 is the length of "IdleDelay=10"; the added MaxGateways line has no digits and must produce
  // the warning below, with 32 used.
  complete.replace(complete.find("IdleDelay=10"), 12, "IdleDelay=10\r\nMaxGateways=many");
  TempDir etc;
  for (const char* kind : {"read-only", "symlink"}) {
    std::filesystem::remove(base_ / "QVNMD.ini");
    std::filesystem::remove(Journal());
    // For the symlink round the real file lives in another folder, and QVNMD.ini in the base
    // folder points at it.
    const std::string file = std::string(kind) == "symlink" ? etc / "qvnmd.ini" : base_ / "QVNMD.ini";
    WriteFile(file, complete);
    if (std::string(kind) == "symlink") std::filesystem::create_symlink(file, base_ / "QVNMD.ini");
    // Read-only, so a start that tried to rewrite the file would fail.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    // A fixed old modification time, so any rewrite shows in st_mtim below.
    const timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_time, 0), 0);

    Qvnmd daemon({"--base-dir", base_.path()});
    ASSERT_TRUE(StartAndWait(daemon)) << kind << " " << daemon.Err();
    EXPECT_TRUE(
        JournalHas("Warning. Settings. [Management] MaxGateways = \"many\" holds no number; the default 32 "
                   "is used"))
        << kind;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << kind;
    EXPECT_EQ(ReadFile(file), complete) << kind;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << kind;
    // The link must not be replaced by a regular file.
    EXPECT_EQ(std::filesystem::is_symlink(base_ / "QVNMD.ini"), std::string(kind) == "symlink");
    // Write permission is given back before the next round.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  }
}

TEST_F(DaemonTest, SigintStopsLikeSigterm) {
  WriteFile(base_ / "QVNMD.ini", "[Management]\r\nMDEnabled=0\r\n");
  Qvnmd daemon({"--base-dir", base_.path()});
  ASSERT_TRUE(StartAndWait(daemon));
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(Messages().back(), "QVN Mail Daemon stopped...");
}

// No settings file is written, so mailing is on and each case leaves exactly one template out.
TEST_F(DaemonTest, MissingTemplateRefusesTheStart) {
  struct Case {
    std::vector<const char*> present;
    const char* missing;
  };
  const Case cases[] = {
      {{"qvnmdmailfooter.txt", "qvnmdmailinvalidfooter.txt"}, "qvnmdmailheader.txt"},
      {{"qvnmdmailheader.txt", "qvnmdmailinvalidfooter.txt"}, "qvnmdmailfooter.txt"},
      {{"qvnmdmailheader.txt", "qvnmdmailfooter.txt"}, "qvnmdmailinvalidfooter.txt"},
  };
  for (const Case& c : cases) {
    TempDir base;
    for (const char* name : c.present) WriteFile(base / name, "text\r\n");
    Qvnmd daemon({"--base-dir", base.path()});
    // The daemon exits on its own, so Wait alone gives the refusal's status 1.
    EXPECT_EQ(daemon.Wait(), 1) << c.missing;
    // The same error text goes to the journal after the start line and to standard error with a
    // newline.
    std::string error = std::string("Error. Init QVN Mail Daemon. Error proccessing ") + c.missing +
                        ". Cannot open file \"" + base.path() + "/" + c.missing + "\". No such file or directory";
    EXPECT_EQ(JournalMessages(base / "QVNMD.jrn"), (Lines{"Starting QVN Mail Daemon service...", error}));
    EXPECT_EQ(daemon.Err(), error + "\n");
  }
}

TEST_F(DaemonTest, StartRefusedBeforeTheJournalIsOpenSaysWhyOnStandardError) {
  // The settings file cannot be rewritten.
  WriteFile(base_ / "QVNMD.ini", "[Management]\r\nMDEnabled=0\r\n");
  // Unlike a complete read-only file, this partial one must be completed and cannot be, so the
  // start is refused and the missing keys are listed. Only the first and the last are checked.
  ASSERT_EQ(chmod((base_ / "QVNMD.ini").c_str(), 0444), 0);
  Qvnmd readonly({"--base-dir", base_.path()});
  EXPECT_EQ(readonly.Wait(), 1);
  EXPECT_TRUE(readonly.Err().starts_with("Error. Init QVN Mail Daemon. Unable to write to " + base_.path() +
                                         "/QVNMD.ini (missing keys: [ORACLE] OraHome, "))
      << readonly.Err();
  EXPECT_TRUE(readonly.Err().ends_with(", [Mail] Tls)\n")) << readonly.Err();
  // The refusal comes before the journal is opened, so no journal file exists.
  EXPECT_FALSE(test::Exists(Journal()));

  // The journal's folder does not exist.
  TempDir other;
  // A journal inside a subfolder that does not exist; the daemon does not create it.
  WriteFile(other / "QVNMD.ini",
            "[Management]\r\nMDEnabled=0\r\n[Journal]\r\nFileName=" + other.path() + "/logs/md.jrn\r\n");
  Qvnmd no_folder({"--base-dir", other.path()});
  EXPECT_EQ(no_folder.Wait(), 1);
  EXPECT_EQ(no_folder.Err(), "Error. Init QVN Mail Daemon. Error. Creating journal file. Cannot open file \"" +
                                 other.path() + "/logs/md.jrn\". No such file or directory\n");

  // The base folder does not exist.
  Qvnmd no_base({"--base-dir", base_ / "nowhere"});
  EXPECT_EQ(no_base.Wait(), 1);
  // Only the phrase is checked; the rest of the message is not.
  EXPECT_NE(no_base.Err().find("is not a directory"), std::string::npos) << no_base.Err();
}

TEST_F(DaemonTest, ASecondDaemonOnTheSameJournalIsRefused) {
  WriteFile(base_ / "QVNMD.ini", "[Management]\r\nMDEnabled=0\r\n");
  Qvnmd first({"--base-dir", base_.path()});
  ASSERT_TRUE(StartAndWait(first));
  // The first daemon holds the journal, so the second exits with status 1 and its error goes only
  // to standard error.
  Qvnmd second({"--base-dir", base_.path()});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Err(), "Error. Init QVN Mail Daemon. Error. Creating journal file. Cannot open file \"" + Journal() +
                              "\". The file is in use by another process\n");
  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  // The second daemon added no line, not even its own start line.
  EXPECT_EQ(Messages(), (Lines{"Starting QVN Mail Daemon service...", "Mail Daemon service disabled [MDEnabled = 0]...",
                               "QVN Mail Daemon started...", "QVN Mail Daemon stopped..."}));
}

TEST_F(DaemonTest, WithoutBaseDirTheProgramsFolderIsUsed) {
  // The program runs from a copy inside the base folder without --base-dir, so the settings and
  // journal must be found beside the program.
  std::filesystem::copy_file(QVNMD_PATH, base_ / "qvnmd");
  WriteFile(base_ / "QVNMD.ini", "[Management]\r\nMDEnabled=0\r\n");
  // The third argument is the program to run in place of the built one.
  Qvnmd daemon({}, {}, base_ / "qvnmd");
  ASSERT_TRUE(StartAndWait(daemon)) << daemon.Err();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(Profile(base_ / "QVNMD.ini").ReadString("Journal", "FileName", ""), Journal());
}

using test::NotifySocket;

TEST_F(DaemonTest, SystemdIsToldReadyAndStopping) {
  WriteFile(base_ / "QVNMD.ini", "[Management]\r\nMDEnabled=0\r\n");
  NotifySocket systemd(base_ / "notify");
  // NOTIFY_SOCKET points the daemon at the test's listening socket; three messages are expected:
  // starting, ready and stopping.
  Qvnmd daemon({"--base-dir", base_.path()}, {"NOTIFY_SOCKET=" + base_ / "notify"});
  ASSERT_TRUE(WaitUntil([&] { return systemd.Received().size() >= 2; }));
  EXPECT_EQ(systemd.Received()[0], "STATUS=Starting QVN Mail Daemon service...");
  EXPECT_TRUE(systemd.Received()[1].starts_with("READY=1\nSTATUS=QVN Mail Daemon started...")) << systemd.Received()[1];
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  // Exactly three: nothing more is sent between ready and stopping.
  ASSERT_EQ(systemd.Received().size(), 3u);
  EXPECT_TRUE(systemd.Received()[2].starts_with("STOPPING=1\n")) << systemd.Received()[2];

  // A refused start never says READY, and tells why.
  TempDir refused;
  NotifySocket systemd2(refused / "notify");
  // An empty folder has no templates, so the start fails; the second message carries the error as
  // STATUS instead of READY.
  Qvnmd broken({"--base-dir", refused.path()}, {"NOTIFY_SOCKET=" + refused / "notify"});
  EXPECT_EQ(broken.Wait(), 1);
  Lines got = systemd2.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].starts_with("STATUS=Error. Init QVN Mail Daemon. Error proccessing qvnmdmailheader.txt"))
      << got[1];
}

// A journal on a full disk: the daemon says so on standard error and in its status line, with the reason.
TEST_F(DaemonTest, AJournalThatCannotBeWrittenShowsOnStandardErrorAndInTheStatus) {
  const std::string disk = base_ / "disk";
  // A 64 KiB tmpfs so the disk fills quickly; mounting needs root, otherwise the test is skipped.
  mkdir(disk.c_str(), 0700);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a 64 KiB tmpfs for the full disk (needs root): " << strerror(errno);
  // The destructor detaches the mount on any exit from the test, ASSERT failures included.
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string journal = disk + "/QVNMD.jrn";
  WriteFile(base_ / "QVNMD.ini", "[Management]\r\nMDEnabled=0\r\n[Journal]\r\nFileName=" + journal + "\r\n");
  NotifySocket systemd(base_ / "notify");
  Qvnmd daemon({"--base-dir", base_.path()}, {"NOTIFY_SOCKET=" + base_ / "notify"});
  // READY means the journal is open and its first lines are written.
  ASSERT_TRUE(WaitUntil([&] { return systemd.Received().size() >= 2; })) << daemon.Err();
  // Fill the journal's last page with one line of its own, then the rest of the disk.
  size_t size = ReadFile(journal).size();
  // The added line is the 25-byte stamp, pad − 27 letters and CRLF, so exactly pad bytes. For size
  // 1000, pad is 3096 and the file ends at 4096. For size 4090, pad 6 is too short for a stamp, so
  // pad becomes 4102 and the file ends at 8192.
  size_t pad = 4096 - size % 4096;
  if (pad < 30) pad += 4096;
  std::ofstream(journal, std::ios::binary | std::ios::app)
      << "01.01.2030 00:00:00.000> " << std::string(pad - 27, 'p') << "\r\n";
  // With the last page full, the daemon's next line needs a new block that the filler will have
  // taken.
  ASSERT_EQ(ReadFile(journal).size() % 4096, 0u);
  {
    std::ofstream filler(disk + "/filler", std::ios::binary);
    std::string block(1024, 'f');
    // Writes up to 128 KiB, twice the disk, and stops at the first failed write, so no free block
    // is left.
    for (int i = 0; i < 128 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  // The stop line is the write that fails on the full disk.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  const std::string failure = "Error. Journal. Cannot write to \"" + journal +
                              "\": No space left on device. Lines are lost until writing works again.";
  // The failure must be on standard error with a newline and also among the STATUS messages.
  EXPECT_NE(daemon.Err().find(failure + "\n"), std::string::npos) << daemon.Err();
  Lines got = systemd.Received();
  EXPECT_NE(std::find(got.begin(), got.end(), "STATUS=" + failure), got.end()) << ::testing::PrintToString(got);
}

// Help and version exit 0 and print to standard output; an unknown argument exits 2 and prints
// only to standard error.
TEST(CommandLineProcess, HelpVersionAndUsageErrors) {
  Qvnmd help({"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Out().find("Usage: qvnmd"), std::string::npos);
  Qvnmd version({"--version"});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_TRUE(version.Out().starts_with("qvnmd ")) << version.Out();
  Qvnmd bad({"--bogus"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_TRUE(bad.Err().starts_with("qvnmd: unknown argument \"--bogus\"\n")) << bad.Err();
  EXPECT_EQ(bad.Out(), "");
}

TEST(CommandLineProcess, InstallAndUninstallTheUnit) {
  TempDir units;
  // QVNMD_UNIT_DIR sends the unit into the temporary folder.
  const std::vector<std::string> env{"QVNMD_UNIT_DIR=" + units.path()};
  const std::string unit = units / "qvnmd.service";
  const std::string installed = "Service installed successfully\n";
  const std::string install_failed = "Service \"QVN Mail Daemon\" failed to install with error: \"File exists\"\n";

  Qvnmd install({"/INSTALL"}, env);
  EXPECT_EQ(install.Wait(), 0);
  EXPECT_EQ(install.Out(), installed);
  // ExecStart uses the program's canonical path and no --base-dir when none was given.
  std::string program = std::filesystem::canonical(QVNMD_PATH).string();
  EXPECT_NE(ReadFile(unit).find("\nExecStart=" + program + "\n"), std::string::npos) << ReadFile(unit);

  Qvnmd again({"-install", "-silent"}, env);  // the failure is shown even when silent
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_EQ(again.Out(), "");
  EXPECT_EQ(again.Err(), install_failed);

  // /SILENT hides the success message; the unit must still be gone.
  Qvnmd remove({"--UNINSTALL", "/SILENT"}, env);
  EXPECT_EQ(remove.Wait(), 0);
  EXPECT_EQ(remove.Out(), "");
  EXPECT_FALSE(test::Exists(unit));

  // Removing a unit that is not there fails with status 1 and errno's text.
  Qvnmd remove_again({"/uninstall"}, env);
  EXPECT_EQ(remove_again.Wait(), 1);
  EXPECT_EQ(remove_again.Err(),
            "Service \"QVN Mail Daemon\" failed to uninstall with error: \"No such file or directory\"\n");

  TempDir base;
  Qvnmd silent({"/install", "/silent", "--base-dir", base.path()}, env);
  EXPECT_EQ(silent.Wait(), 0);
  EXPECT_EQ(silent.Out(), "");
  // The base folder is given a trailing slash in ExecStart.
  EXPECT_NE(ReadFile(unit).find("\nExecStart=" + program + " --base-dir " + base.path() + "/\n"), std::string::npos);

  Qvnmd loud_remove({"/uninstall"}, env);
  EXPECT_EQ(loud_remove.Wait(), 0);
  EXPECT_EQ(loud_remove.Out(), "Service uninstalled successfully\n");

  // A unit an earlier version installed under the service's own name is removed too, and so is
  // the alias link that enabling the unit made, which would otherwise point at nothing.
  const std::string legacy = units / "QVNMDService.service";
  // Only the old-named unit is present; uninstall must still succeed and remove it.
  WriteFile(legacy, "[Unit]\n");
  Qvnmd remove_legacy({"/uninstall"}, env);
  EXPECT_EQ(remove_legacy.Wait(), 0) << remove_legacy.Err();
  EXPECT_FALSE(test::Exists(legacy));

  Qvnmd enabled({"/install", "/silent"}, env);
  ASSERT_EQ(enabled.Wait(), 0);
  // The link that enabling would make under the alias name.
  ASSERT_EQ(symlink(unit.c_str(), legacy.c_str()), 0);
  Qvnmd remove_enabled({"/uninstall", "/silent"}, env);
  EXPECT_EQ(remove_enabled.Wait(), 0) << remove_enabled.Err();
  EXPECT_FALSE(test::Exists(unit));
  // is_symlink looks at the link itself, so a dangling link left behind still fails.
  EXPECT_FALSE(std::filesystem::is_symlink(legacy));
}

// The unit names the user and every folder the daemon writes, as the base folder's settings say.
TEST(CommandLineProcess, InstallFitsTheSandboxToTheSettings) {
  TempDir units, base, logs, data;
  const std::vector<std::string> env{"QVNMD_UNIT_DIR=" + units.path()};
  const std::string unit = units / "qvnmd.service";
  // StopGrace=100 gives TimeoutStopSec=115. The SQLite database and the journal lie outside the
  // base folder, so their folders become optional ReadWritePaths entries marked with "-".
  WriteFile(base / "QVNMD.ini", "[Management]\r\nStopGrace=100\r\n[ORACLE]\r\nTNS=sqlite:" + (data / "qvn.db") +
                                    "\r\n[Journal]\r\nFileName=" + (logs / "q.jrn") + "\r\n");
  Qvnmd install({"/install", "--base-dir", base.path(), "--user", "nobody"}, env);
  ASSERT_EQ(install.Wait(), 0) << install.Err();
  EXPECT_EQ(install.Err(), "");
  std::string text = ReadFile(unit);
  // "--user nobody" gives Group=nogroup, the group the host gives that user.
  for (const std::string& line :
       Lines{"\nUser=nobody\nGroup=nogroup\n", "\nTimeoutStopSec=115\n",
             "\nReadWritePaths=" + base.path() + " -" + logs.path() + " -" + data.path() + "\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Removed so the next install does not fail with "File exists".
  std::filesystem::remove(unit);

  // The same SQLite file reached through SQLite's ODBC driver.
  WriteFile(base / "QVNMD.ini", "[ORACLE]\r\nTNS=odbc:DRIVER={SQLite3};DATABASE=" + (data / "qvn.db") +
                                    "\r\n[Journal]\r\nFileName=q.jrn\r\n");
  Qvnmd odbc({"/install", "--base-dir", base.path(), "--user", "nobody"}, env);
  ASSERT_EQ(odbc.Wait(), 0) << odbc.Err();
  EXPECT_NE(ReadFile(unit).find("\nReadWritePaths=" + base.path() + " -" + data.path() + "\n"), std::string::npos)
      << ReadFile(unit);
  std::filesystem::remove(unit);

  // Journal and database inside the base folder: the base folder covers them.
  WriteFile(base / "QVNMD.ini", "[ORACLE]\r\nTNS=sqlite:qvn.db\r\n[Journal]\r\nFileName=q.jrn\r\n");
  Qvnmd inside({"/install", "--base-dir", base.path(), "--user=nobody"}, env);
  ASSERT_EQ(inside.Wait(), 0) << inside.Err();
  // ProtectHome=yes right after the base folder shows that nothing else was added.
  EXPECT_NE(ReadFile(unit).find("\nReadWritePaths=" + base.path() + "\nProtectHome=yes\n"), std::string::npos)
      << ReadFile(unit);
  std::filesystem::remove(unit);

  // An unknown user fails the install with status 1 and leaves no unit.
  Qvnmd unknown({"/install", "--base-dir", base.path(), "--user", "no-such-user-qvn"}, env);
  EXPECT_EQ(unknown.Wait(), 1);
  EXPECT_EQ(unknown.Err(),
            "Service \"QVN Mail Daemon\" failed to install with error: \"No such user: no-such-user-qvn\"\n");
  EXPECT_FALSE(test::Exists(unit));

  if (geteuid() != 0) GTEST_SKIP() << "the owner cases need root";
  // A root-owned base folder: root, with a warning on how to run as a user of its own.
  Qvnmd as_root({"/install", "/silent", "--base-dir", base.path()}, env);
  ASSERT_EQ(as_root.Wait(), 0) << as_root.Err();
  EXPECT_EQ(as_root.Out(), "");
  EXPECT_NE(as_root.Err().find("Warning: the service runs as root."), std::string::npos) << as_root.Err();
  EXPECT_NE(as_root.Err().find("--user qvnmd"), std::string::npos) << as_root.Err();
  EXPECT_EQ(ReadFile(unit).find("\nUser="), std::string::npos) << ReadFile(unit);
  std::filesystem::remove(unit);
  // Otherwise the folder's owner.
  ASSERT_EQ(chown(base.path().c_str(), 65534, 65534), 0) << std::strerror(errno);
  Qvnmd owner({"/install", "--base-dir", base.path()}, env);
  ASSERT_EQ(owner.Wait(), 0) << owner.Err();
  EXPECT_EQ(owner.Err(), "");
  EXPECT_NE(ReadFile(unit).find("\nUser=nobody\nGroup=nogroup\n"), std::string::npos) << ReadFile(unit);
}

// systemd reads the unit without a complaint and rates its exposure low.
TEST(CommandLineProcess, SystemdAcceptsTheUnit) {
  if (!test::Exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir units;
  TempDir base;
  std::string odd_base = base / "my base 100%";  // quoting and systemd's own "%"
  std::filesystem::create_directory(odd_base);
  Qvnmd install({"/install", "--base-dir", odd_base, "--user", "daemon"}, {"QVNMD_UNIT_DIR=" + units.path()});
  ASSERT_EQ(install.Wait(), 0) << install.Err();
  std::string unit = test::ShellQuote(units / "qvnmd.service");
  // verify must exit 0 and print nothing.
  test::ShellResult verify = test::RunShell("/usr/bin/systemd-analyze verify --man=no " + unit);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
  test::ShellResult security = test::RunShell("/usr/bin/systemd-analyze security --offline=yes " + unit);
  const std::string level = "Overall exposure level for qvnmd.service: ";
  size_t at = security.output.find(level);
  ASSERT_NE(at, std::string::npos) << security.output;
  // The number after the label must be at most 1.5.
  EXPECT_LE(std::stod(security.output.substr(at + level.size())), 1.5) << security.output;
}

}  // namespace
}  // namespace qvn
