// ReadSettings / WriteSettings: defaults, the rules applied after reading, and what is written back.
#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "base/profile.h"
#include "support/test_files.h"

namespace qvn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettings = Settings{};
    BaseDir = dir_.dir();
    SettingsPath = BaseDir + "QVNMD.ini";
  }
  // Reads and writes back the given file, as every start does.
  void Start(const std::string& file) {
    WriteFile(SettingsPath, file);
    ReadSettings();
    WriteSettings();
  }
  std::string Written(const char* section, const char* key) const {
    return Profile(SettingsPath).ReadString(section, key, "<missing>");
  }

  TempDir dir_;
};

TEST_F(SettingsTest, MissingOrEmptyFileGivesDefaultsAndTheSeventeenKeys) {
  const std::string expected =
      "[ORACLE]\r\nOraHome=0\r\nTNS=VORANTIK\r\nCurrentSchema=QVN\r\nUser=QVN\r\nPassword=KXTQRB\r\n\r\n"
      "[Management]\r\nIdleDelay=10\r\nIdleBetweenMailDelay=10\r\nDebug=0\r\nMDEnabled=1\r\n\r\n"
      "[Journal]\r\nFileName=" +
      BaseDir +
      "QVNMD.jrn\r\n\r\n"
      "[Mail]\r\nAuthRequired=NO\r\nAuthUser=\r\nAuthPassword=\r\nMailSender=\r\nSMTPHost=\r\nSMTPPort=25\r\nTls=0\r\n";
  ReadSettings();
  WriteSettings();
  EXPECT_EQ(ReadFile(SettingsPath), expected);
  struct stat st;
  ASSERT_EQ(stat(SettingsPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file holds passwords";

  const Settings& s = gSettings;
  EXPECT_EQ(s.MDEnabled, 1);
  EXPECT_EQ(s.IdleDelay, 10);
  EXPECT_EQ(s.LangID, 25);
  EXPECT_FALSE(s.AuthRequired);
  EXPECT_EQ(s.MailSubject, "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN");

  gSettings = Settings{};
  Start("");
  EXPECT_EQ(ReadFile(SettingsPath), expected);
}

struct Case {
  const char* name;
  std::string file;
  std::function<bool(const Settings&)> runs_with;
  const char* section;
  const char* key;
  std::string written;  // "<missing>": the key is not in the file afterwards
};

TEST_F(SettingsTest, ValuesAsReadAndAsWrittenBack) {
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
      {"hex port", "[Mail]\r\nSMTPPort=0x1D\r\n", [](const Settings& s) { return s.SMTPPort == 29; }, "Mail",
       "SMTPPort", "29"},
      {"malformed port", "[Mail]\r\nSMTPPort=25a\r\n", [](const Settings& s) { return s.SMTPPort == 25; }, "Mail",
       "SMTPPort", "25"},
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
  };
  for (const Case& c : cases) {
    gSettings = Settings{};
    Start(c.file);
    EXPECT_TRUE(c.runs_with(gSettings)) << c.name;
    EXPECT_EQ(Written(c.section, c.key), c.written) << c.name;
  }
}

TEST_F(SettingsTest, AdministratorsLinesSurviveTheRewrite) {
  Start("; QVN mail daemon\r\n[Mail]\r\nSMTPHost=mail.example\r\nMailSubject=Hello\r\n[Custom]\r\nX=1\r\n");
  std::string file = ReadFile(SettingsPath);
  EXPECT_EQ(file.rfind("; QVN mail daemon\r\n[Mail]\r\nSMTPHost=mail.example\r\nMailSubject=Hello\r\n", 0), 0u) << file;
  EXPECT_NE(file.find("[Custom]\r\nX=1\r\n"), std::string::npos);
  EXPECT_EQ(gSettings.SMTPHost, "mail.example");
}

TEST_F(SettingsTest, UnwritableFileRaises) {
  WriteFile(SettingsPath, "[Management]\r\nMDEnabled=0\r\n");
  ASSERT_EQ(chmod(SettingsPath.c_str(), 0444), 0);
  ReadSettings();
  try {
    WriteSettings();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + SettingsPath);
  }
  EXPECT_EQ(ReadFile(SettingsPath), "[Management]\r\nMDEnabled=0\r\n");
}

TEST_F(SettingsTest, UnreadableFileIsNotReplaced) {
  std::filesystem::create_directory(SettingsPath);  // exists, but cannot be read as a file
  ReadSettings();
  EXPECT_EQ(gSettings.MDEnabled, 1);
  EXPECT_THROW(WriteSettings(), Error);
  EXPECT_TRUE(std::filesystem::is_directory(SettingsPath));
}

}  // namespace
}  // namespace qvn
