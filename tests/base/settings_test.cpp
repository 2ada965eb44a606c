// ReadSettings / WriteSettings: defaults, the rules applied after reading, and what is written back.
#include "base/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/profile.h"
#include "support/test_files.h"

namespace qvn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each test starts from default Settings. BaseDir and SettingsPath are pointed at the test's own
// directory because the settings code reads them, not the fixture.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettings = Settings{};
    // File names are appended to BaseDir with no separator added, here and in CompleteFile.
    BaseDir = dir_.dir();
    SettingsPath = BaseDir + "QVNMD.ini";
  }
  // Reads and writes back the given file, as every start does.
  void Start(const std::string& file) {
    WriteFile(SettingsPath, file);
    // ReadSettings must come first; WriteSettings writes back what the read left in gSettings.
    ReadSettings();
    WriteSettings();
  }
  // The file a first start writes.
  std::string CompleteFile() const {
    // The seventeen keys a first start writes: five under [ORACLE], four under [Management], one
    // under [Journal] and seven under [Mail], with blank lines between sections. The journal file
    // lies in BaseDir. Keys that are read but never written, such as MailSubject and LangID, are
    // absent.
    return "[ORACLE]\r\nOraHome=0\r\nTNS=VORANTIK\r\nCurrentSchema=QVN\r\nUser=QVN\r\nPassword=KXTQRB\r\n\r\n"
           "[Management]\r\nIdleDelay=10\r\nIdleBetweenMailDelay=10\r\nDebug=0\r\nMDEnabled=1\r\n\r\n"
           "[Journal]\r\nFileName=" +
           BaseDir +
           "QVNMD.jrn\r\n\r\n"
           "[Mail]\r\nAuthRequired=NO\r\nAuthUser=\r\nAuthPassword=\r\nMailSender=\r\nSMTPHost=\r\nSMTPPort=25\r\nTls="
           "0\r\n";
  }
  // A fresh Profile reads the file as it is now. "<missing>" marks a key the file lacks, so no
  // case may expect it as a real value.
  std::string Written(const char* section, const char* key) const {
    return Profile(SettingsPath).ReadString(section, key, "<missing>");
  }

  TempDir dir_;
};

// With no file at all, the read gives defaults and the write creates exactly CompleteFile with
// mode 0600.
TEST_F(SettingsTest, MissingOrEmptyFileGivesDefaultsAndTheSeventeenKeys) {
  const std::string expected = CompleteFile();
  ReadSettings();
  WriteSettings();
  EXPECT_EQ(ReadFile(SettingsPath), expected);
  struct stat st;
  ASSERT_EQ(stat(SettingsPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file holds passwords";

  // LangID and MailSubject hold built-in values even though the file written has neither key.
  const Settings& s = gSettings;
  EXPECT_EQ(s.MDEnabled, 1);
  EXPECT_EQ(s.IdleDelay, 10);
  EXPECT_EQ(s.LangID, 25);
  EXPECT_FALSE(s.AuthRequired);
  EXPECT_EQ(s.MailSubject, "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN");

  // gSettings is reset so that values from the first start cannot hide what an empty file gives.
  gSettings = Settings{};
  Start("");
  EXPECT_EQ(ReadFile(SettingsPath), expected);
}

// runs_with checks the value in force after the read; written is what the key reads back as once
// WriteSettings has run.
struct Case {
  const char* name;
  std::string file;
  std::function<bool(const Settings&)> runs_with;
  const char* section;
  const char* key;
  std::string written;  // "<missing>": the key is not in the file afterwards
};

// Rows show the corrections made after reading. IdleDelay 0 becomes 1 and a negative one 10.
// IdleBetweenMailDelay is changed only when negative. AuthRequired is true only for YES in any
// case and is written back as YES or NO. A journal name without a slash is placed in BaseDir.
// MaxGateways 0 or below runs as 32 and high values as 1000. StopGrace runs as 30 below 0 and as
// 600 when high. LettersPerSession is kept within 1 to 1000.
TEST_F(SettingsTest, ValuesAsReadAndAsWrittenBack) {
  // At 3000 characters the value is past the 2047 a read keeps, and that row expects the shortened
  // value to be written back.
  const std::string long_value(3000, 't');
  const Case cases[] = {
      {"IdleDelay 0 runs as 1", "[Management]\r\nIdleDelay=0\r\n", [](const Settings& s) { return s.IdleDelay == 1; },
       "Management", "IdleDelay", "1"},
      {"negative IdleDelay runs as 10", "[Management]\r\nIdleDelay=-5\r\n",
       [](const Settings& s) { return s.IdleDelay == 10; }, "Management", "IdleDelay", "10"},
      {"negative IdleBetweenMailDelay runs as 10", "[Management]\r\nIdleBetweenMailDelay=-1\r\n",
       [](const Settings& s) { return s.IdleBetweenMailDelay == 10; }, "Management", "IdleBetweenMailDelay", "10"},
      {"IdleBetweenMailDelay 0 stays 0", "[Management]\r\nIdleBetweenMailDelay=0\r\n",
       [](const Settings& s) { return s.IdleBetweenMailDelay == 0; }, "Management", "IdleBetweenMailDelay", "0"},
      {"yes", "[Mail]\r\nAuthRequired=yes\r\n", [](const Settings& s) { return s.AuthRequired; }, "Mail",
       "AuthRequired", "YES"},
      {"YES with spaces", "[Mail]\r\nAuthRequired =  YES \r\n", [](const Settings& s) { return s.AuthRequired; },
       "Mail", "AuthRequired", "YES"},
      {"Y", "[Mail]\r\nAuthRequired=Y\r\n", [](const Settings& s) { return !s.AuthRequired; }, "Mail", "AuthRequired",
       "NO"},
      {"TRUE", "[Mail]\r\nAuthRequired=TRUE\r\n", [](const Settings& s) { return !s.AuthRequired; }, "Mail",
       "AuthRequired", "NO"},
      {"bare journal name", "[Journal]\r\nFileName=md.jrn\r\n",
       [this](const Settings& s) { return s.FileName == BaseDir + "md.jrn"; }, "Journal", "FileName",
       BaseDir + "md.jrn"},
      {"relative journal path", "[Journal]\r\nFileName=logs/md.jrn\r\n",
       [](const Settings& s) { return s.FileName == "logs/md.jrn"; }, "Journal", "FileName", "logs/md.jrn"},
      {"absolute journal path", "[Journal]\r\nFileName=/var/log/md.jrn\r\n",
       [](const Settings& s) { return s.FileName == "/var/log/md.jrn"; }, "Journal", "FileName", "/var/log/md.jrn"},
      // A number is its leading digits; a value that reads as what is in force stays as it is.
      {"hex port, kept", "[Mail]\r\nSMTPPort=0x1D\r\n", [](const Settings& s) { return s.SMTPPort == 29; }, "Mail",
       "SMTPPort", "0x1D"},
      {"port with a comment after it", "[Mail]\r\nSMTPPort=2525 ; the local sink\r\n",
       [](const Settings& s) { return s.SMTPPort == 2525; }, "Mail", "SMTPPort", "2525 ; the local sink"},
      {"port with letters after it", "[Mail]\r\nSMTPPort=587a\r\n", [](const Settings& s) { return s.SMTPPort == 587; },
       "Mail", "SMTPPort", "587a"},
      {"signed port", "[Mail]\r\nSMTPPort=+2525\r\n", [](const Settings& s) { return s.SMTPPort == 2525; }, "Mail",
       "SMTPPort", "+2525"},
      {"port without digits: the default, written", "[Mail]\r\nSMTPPort=smtp\r\n",
       [](const Settings& s) { return s.SMTPPort == 25; }, "Mail", "SMTPPort", "25"},
      {"huge port: the default, written", "[Mail]\r\nSMTPPort=99999999999\r\n",
       [](const Settings& s) { return s.SMTPPort == 25; }, "Mail", "SMTPPort", "25"},
      {"negative Debug", "[Management]\r\nDebug=-1 (off)\r\n", [](const Settings& s) { return s.Debug == -1; },
       "Management", "Debug", "-1 (off)"},
      {"MailSubject kept, never written", "[Mail]\r\nMailSubject=Welcome\r\n",
       [](const Settings& s) { return s.MailSubject == "Welcome"; }, "Mail", "MailSubject", "Welcome"},
      {"no MailSubject: built-in, not added", "",
       [](const Settings& s) { return s.MailSubject == Settings{}.MailSubject; }, "Mail", "MailSubject", "<missing>"},
      {"LangID read, kept, never written", "[Journal]\r\nLangID=9\r\n", [](const Settings& s) { return s.LangID == 9; },
       "Journal", "LangID", "9"},
      {"no LangID: 25, not added", "", [](const Settings& s) { return s.LangID == 25; }, "Journal", "LangID",
       "<missing>"},
      {"3000 characters read as 2047", "[ORACLE]\r\nTNS=" + long_value + "\r\n",
       [](const Settings& s) { return s.TNS == std::string(2047, 't'); }, "ORACLE", "TNS", std::string(2047, 't')},
      {"quoted password", "[ORACLE]\r\nPassword=\" p w \"\r\n", [](const Settings& s) { return s.Password == " p w "; },
       "ORACLE", "Password", " p w "},
      {"MDEnabled 2", "[Management]\r\nMDEnabled=2\r\n", [](const Settings& s) { return s.MDEnabled == 2; },
       "Management", "MDEnabled", "2"},
      {"no MaxGateways or StopGrace: 32 and 30, not added", "",
       [](const Settings& s) { return s.MaxGateways == 32 && s.StopGrace == 30; }, "Management", "MaxGateways",
       "<missing>"},
      {"MaxGateways 0 and StopGrace 0: 32, and no grace", "[Management]\r\nMaxGateways=0\r\nStopGrace=0\r\n",
       [](const Settings& s) { return s.MaxGateways == 32 && s.StopGrace == 0; }, "Management", "StopGrace", "0"},
      {"negative MaxGateways and StopGrace: 32 and 30", "[Management]\r\nMaxGateways=-4\r\nStopGrace=-1\r\n",
       [](const Settings& s) { return s.MaxGateways == 32 && s.StopGrace == 30; }, "Management", "MaxGateways", "-4"},
      {"huge MaxGateways and StopGrace: 1000 and 600", "[Management]\r\nMaxGateways=99999\r\nStopGrace=86400\r\n",
       [](const Settings& s) { return s.MaxGateways == 1000 && s.StopGrace == 600; }, "Management", "StopGrace",
       "86400"},
      {"MaxGateways 1", "[Management]\r\nMaxGateways=1\r\n", [](const Settings& s) { return s.MaxGateways == 1; },
       "Management", "MaxGateways", "1"},
      {"no TlsVerify or TlsCAFile: verify with the system's store, not added", "",
       [](const Settings& s) { return s.TlsVerify == 1 && s.TlsCAFile.empty(); }, "Mail", "TlsVerify", "<missing>"},
      {"TlsVerify 0 and TlsCAFile kept, never written", "[Mail]\r\nTlsVerify=0\r\nTlsCAFile=/etc/qvn/ca.pem\r\n",
       [](const Settings& s) { return s.TlsVerify == 0 && s.TlsCAFile == "/etc/qvn/ca.pem"; }, "Mail", "TlsCAFile",
       "/etc/qvn/ca.pem"},
      {"Tls 2 written back", "[Mail]\r\nTls=2\r\n", [](const Settings& s) { return s.Tls == 2; }, "Mail", "Tls", "2"},
      {"no LettersPerSession: one letter a connection, not added", "",
       [](const Settings& s) { return s.LettersPerSession == 1; }, "Mail", "LettersPerSession", "<missing>"},
      {"LettersPerSession 100 kept, never written", "[Mail]\r\nLettersPerSession=100\r\n",
       [](const Settings& s) { return s.LettersPerSession == 100; }, "Mail", "LettersPerSession", "100"},
      {"LettersPerSession 0 and below run as 1", "[Mail]\r\nLettersPerSession=-3\r\n",
       [](const Settings& s) { return s.LettersPerSession == 1; }, "Mail", "LettersPerSession", "-3"},
      {"huge LettersPerSession runs as 1000", "[Mail]\r\nLettersPerSession=5000\r\n",
       [](const Settings& s) { return s.LettersPerSession == 1000; }, "Mail", "LettersPerSession", "5000"},
  };
  // Each row resets gSettings and starts over, so no row depends on another. A corrected value
  // such as "25" for "smtp" is written back. A value whose number already equals what runs, such
  // as "0x1D", stays as typed, and clamped values of keys never written stay too.
  for (const Case& c : cases) {
    gSettings = Settings{};
    Start(c.file);
    EXPECT_TRUE(c.runs_with(gSettings)) << c.name;
    EXPECT_EQ(Written(c.section, c.key), c.written) << c.name;
  }
}

TEST_F(SettingsTest, AdministratorsLinesSurviveTheRewrite) {
  // The file begins with lines the daemon writes no key for: a comment, MailSubject and a [Custom]
  // section.
  Start("; QVN mail daemon\r\n[Mail]\r\nSMTPHost=mail.example\r\nMailSubject=Hello\r\n[Custom]\r\nX=1\r\n");
  std::string file = ReadFile(SettingsPath);
  // rfind at position 0 checks that the file still starts with those lines byte for byte; [Custom]
  // only has to remain somewhere.
  EXPECT_EQ(file.rfind("; QVN mail daemon\r\n[Mail]\r\nSMTPHost=mail.example\r\nMailSubject=Hello\r\n", 0), 0u) << file;
  EXPECT_NE(file.find("[Custom]\r\nX=1\r\n"), std::string::npos);
  EXPECT_EQ(gSettings.SMTPHost, "mail.example");
}

// A file that must change and cannot be written refuses the start, naming what it lacks.
TEST_F(SettingsTest, UnwritableFileRaisesNamingTheKeys) {
  // The file is made to need a change in two ways: Tls is removed (7 is the length of "Tls=0\r\n")
  // and IdleDelay is set to 0, which is corrected to 1.
  std::string complete = CompleteFile();
  complete.erase(complete.find("Tls=0\r\n"), 7);
  complete.replace(complete.find("IdleDelay=10"), 12, "IdleDelay=0");
  WriteFile(SettingsPath, complete);
  // Mode 0444 makes the rewrite fail. The message lists the missing key and the key to correct as
  // "[section] key", and the file stays as written.
  ASSERT_EQ(chmod(SettingsPath.c_str(), 0444), 0);
  ReadSettings();
  try {
    WriteSettings();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + SettingsPath +
                                         " (missing keys: [Mail] Tls; keys to correct: [Management] IdleDelay)");
  }
  EXPECT_EQ(ReadFile(SettingsPath), complete);
}

// A file that holds every key as the daemon would write it is never rewritten: not its line ends,
// quotes, order or comments, nor its time; so read-only files and symbolic links start as well.
TEST_F(SettingsTest, CompleteFileIsLeftUntouched) {
  // This file differs from CompleteFile only in form: LF line ends, a comment, spaces and quotes
  // around TNS, port 0x19 (25) with a comment, and an added MailSubject. Every key still reads as
  // the value that would be written, so nothing is rewritten.
  std::string file = "; managed by configuration management\n" + CompleteFile();
  for (size_t at; (at = file.find("\r\n")) != std::string::npos;) file.replace(at, 2, "\n");
  file.replace(file.find("TNS=VORANTIK"), 12, "TNS = \"VORANTIK\"");
  file.replace(file.find("SMTPPort=25"), 11, "SMTPPort=0x19 ; hex");
  file.replace(file.find("Tls=0\n"), 6, "Tls=0\nMailSubject=Hello\n");

  const std::string real = dir_ / "real.ini";
  // The same file is tried as a plain file, a read-only one and a symbolic link to real.ini;
  // target is the file that actually holds the text.
  for (const char* kind : {"plain", "read-only", "symlink"}) {
    gSettings = Settings{};
    std::filesystem::remove(SettingsPath);
    WriteFile(real, file);
    if (std::string(kind) == "symlink")
      std::filesystem::create_symlink(real, SettingsPath);
    else
      std::filesystem::rename(real, SettingsPath);
    // For the link, the content and times are checked on real.ini, since stat and ReadFile on the
    // link would follow it anyway.
    const std::string target = std::string(kind) == "symlink" ? real : SettingsPath;
    if (std::string(kind) == "read-only") {
      ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    }
    // Both times are set to a fixed past second, so any write would show as a newer mtime.
    const timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old_time, 0), 0);

    ReadSettings();
    EXPECT_NO_THROW(WriteSettings()) << kind;
    EXPECT_EQ(ReadFile(target), file) << kind;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << kind;
    EXPECT_EQ(std::filesystem::is_symlink(SettingsPath), std::string(kind) == "symlink") << kind;
    EXPECT_EQ(gSettings.SMTPPort, 25) << kind;
    EXPECT_EQ(gSettings.MailSubject, "Hello") << kind;
    // A writable mode is restored before the next kind is tried.
    chmod(target.c_str(), 0600);
  }
}

// What the reader passed over: numbers it could not read (journaled at the start) and what --check
// warns of (text after a number, keys it does not know in the sections it reads).
TEST_F(SettingsTest, NotesWhatItPassedOver) {
  // The file holds a port with no digits, a misspelled key, a number with a comment after it, a
  // section the reader skips, a number too large, and a commented-out key.
  WriteFile(SettingsPath,
            "[Mail]\r\nSMTPPort=smtp\r\nSMTPHots=mail.example\r\nTls=1 ; implicit\r\n[Custom]\r\nX=1\r\n"
            "[Management]\r\nMaxGateways=99999999999\r\n; Old=1\r\n");
  ReadSettings();
  // journaled gets the values that fell back to a default, each with its reason. The [Custom]
  // section and the commented-out Old line give no note.
  EXPECT_EQ(gSettingsNotes.journaled,
            (std::vector<std::string>{
                "Warning. Settings. [Mail] SMTPPort = \"smtp\" holds no number; the default 25 is used",
                "Warning. Settings. [Management] MaxGateways = \"99999999999\" is too large; the default 32 is used"}));
  EXPECT_EQ(
      gSettingsNotes.checked,
      (std::vector<std::string>{"[Mail] Tls = \"1 ; implicit\" is read as 1: the text after the number is ignored",
                                "[Mail] SMTPHots is not a key the daemon knows; it is ignored"}));
  EXPECT_EQ(gSettings.Tls, 1);

  // A complete file leaves both lists empty, so each read starts them afresh.
  gSettings = Settings{};
  WriteFile(SettingsPath, CompleteFile());
  ReadSettings();
  EXPECT_TRUE(gSettingsNotes.journaled.empty());
  EXPECT_TRUE(gSettingsNotes.checked.empty());
}

// Passwords that systemd hands over replace the file's, which stays as it was (or absent).
TEST_F(SettingsTest, CredentialsReplaceThePasswordsAndAreNeverWritten) {
  // The credential files are named db-password and smtp-password; the trailing newline of the
  // first is dropped from the password.
  TempDir credentials;
  WriteFile(credentials / "db-password", "db secret\n");
  WriteFile(credentials / "smtp-password", "smtp secret");
  setenv("CREDENTIALS_DIRECTORY", credentials.path().c_str(), 1);
  std::string file = CompleteFile();
  // Without the database Password key the file is still not rewritten, because a credential
  // supplies it; 17 is the length of "Password=KXTQRB\r\n".
  file.replace(file.find("Password=KXTQRB\r\n"), 17, "");
  file.replace(file.find("AuthPassword=\r\n"), 15, "AuthPassword=in the file\r\n");
  Start(file);
  // The variable is removed straight away, so the second read below and later tests run without
  // credentials.
  unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(gSettings.Password, "db secret");
  EXPECT_EQ(gSettings.PasswordFrom, credentials / "db-password");
  EXPECT_EQ(gSettings.AuthPassword, "smtp secret");
  EXPECT_EQ(gSettings.AuthPasswordFrom, credentials / "smtp-password");
  EXPECT_EQ(ReadFile(SettingsPath), file) << "neither written, and the file's own left alone";

  // Without the credentials the file's passwords apply again.
  gSettings = Settings{};
  // Without CREDENTIALS_DIRECTORY the SMTP password comes from the file again, and
  // AuthPasswordFrom is empty.
  ReadSettings();
  EXPECT_EQ(gSettings.AuthPassword, "in the file");
  EXPECT_EQ(gSettings.AuthPasswordFrom, "");
}

// A directory at the settings path cannot be read, so defaults apply. WriteSettings throws instead
// of putting a file in its place.
TEST_F(SettingsTest, UnreadableFileIsNotReplaced) {
  std::filesystem::create_directory(SettingsPath);  // exists, but cannot be read as a file
  ReadSettings();
  EXPECT_EQ(gSettings.MDEnabled, 1);
  EXPECT_THROW(WriteSettings(), Error);
  EXPECT_TRUE(std::filesystem::is_directory(SettingsPath));
}

}  // namespace
}  // namespace qvn
