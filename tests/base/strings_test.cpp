// Message strings: the built-in texts, the default language file, and the choice of language files.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/cp1251.h"
#include "base/settings.h"
#include "support/test_files.h"

namespace qvn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each test starts from the built-in texts in the global gMsg and points BaseDir at its own temp
// folder. TearDown restores gMsg so that texts a test loaded do not reach later tests in the same
// process.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gMsg = BuiltInMessageStrings();
    BaseDir = dir_.dir();
  }
  void TearDown() override { gMsg = BuiltInMessageStrings(); }
  // Builds a language file's path in the temp folder: "ru" gives <dir>/QVNMDLang_ru.ini, the file
  // that number 25 writes.
  std::string Lang(const std::string& name) const { return dir_ / ("QVNMDLang_" + name + ".ini"); }

  TempDir dir_;
};

TEST_F(LanguageTest, BuiltInTextsAreWindows1251) {
  const MessageStrings m = BuiltInMessageStrings();
  EXPECT_EQ(m.rstrPass, "\xCF\xE0\xF0\xEE\xEB\xFC");  // Пароль
  EXPECT_EQ(Cp1251ToUtf8(m.rstrLetterSent), "Письмо по адресу \"%s\" отправлено. Тема: \"%s\". ID=%s");
  // The first six bytes are "SMTP-" and one more, which must be the single ASCII byte 'c' and not
  // a Cyrillic letter.
  EXPECT_EQ(m.rstr_msg_SMTPConnected.substr(0, 6), "SMTP-c") << "a Latin c";
  EXPECT_EQ(Cp1251ToUtf8(m.rstrBlockDateNotExists), "не задана");
  // The first and last keys pin the order in which the default file lists its keys.
  EXPECT_EQ(kMessageKeys.front().key, std::string("rstrLetterSent"));
  EXPECT_EQ(kMessageKeys.back().key, std::string("rstrBlockDateNotExists"));
}

TEST_F(LanguageTest, DefaultFileIsWrittenOnceWithQuotedTexts) {
  LoadLanguage(25);
  std::string text = ReadFile(Lang("ru"));
  std::string expected = "[TITLE]\r\nrstrLANGID=25\r\n\r\n[WORDS]\r\n";
  // Every value is wrapped in double quotes, even one that holds quotes of its own, and every line
  // ends in CRLF.
  for (const MessageKey& k : kMessageKeys) expected += std::string(k.key) + "=\"" + gMsg.*(k.text) + "\"\r\n";
  EXPECT_EQ(text, expected);
  EXPECT_NE(text.find(Utf8ToCp1251("rstrLetterSent=\"Письмо по адресу \"%s\" отправлено. Тема: \"%s\". ID=%s\"\r\n")),
            std::string::npos);

  // Read back under its own number (25 reads no file, so give it another one): the texts come back whole.
  WriteFile(Lang("copy"), std::string(text).replace(text.find("=25"), 3, "=9"));
  // Only the outer quotes are stripped on reading, so texts with inner quotes come back equal to
  // the built-in ones.
  LoadLanguage(9);
  for (const MessageKey& k : kMessageKeys) EXPECT_EQ(gMsg.*(k.text), BuiltInMessageStrings().*(k.text)) << k.key;

  // An administrator's change is never overwritten.
  WriteFile(Lang("ru"), "[TITLE]\r\nrstrLANGID=25\r\n; edited\r\n");
  // The file already exists, so neither call rewrites it, whatever its content.
  LoadLanguage(25);
  LoadLanguage(9);
  EXPECT_EQ(ReadFile(Lang("ru")), "[TITLE]\r\nrstrLANGID=25\r\n; edited\r\n");
}

TEST_F(LanguageTest, WriteDefaultLanguageFileCreatesFoldersAndReportsFailure) {
  EXPECT_TRUE(WriteDefaultLanguageFile(dir_ / "a/b/QVNMDLang_ru.ini"));
  EXPECT_TRUE(test::Exists(dir_ / "a/b/QVNMDLang_ru.ini"));
  WriteFile(dir_ / "plain", "x");
  // "plain" is a file, so no folder can be made under it; the failure comes back as false.
  EXPECT_FALSE(WriteDefaultLanguageFile(dir_ / "plain/QVNMDLang_ru.ini"));
}

// For number 9, files a and b apply in name order. The untitled file, the file numbered 7, the
// .bak file and the folder all fail the match. Values lose their double or single quotes and outer
// blanks: "  No A  " gives "No A".
TEST_F(LanguageTest, EveryFileWithTheNumberAppliesInNameOrder) {
  // Written in reverse name order, so that a directory listing in creation order would get it wrong.
  WriteFile(Lang("b"), "[TITLE]\r\nrstrLANGID=9\r\n[WORDS]\r\nrstrPass=Pass B\r\nrstrYourLogin='Login B'\r\n");
  WriteFile(Lang("a"), "[TITLE]\r\nrstrLANGID=9\r\n[WORDS]\r\nrstrPass=\"Pass A\"\r\nrstrNo=  No A  \r\n");
  WriteFile(Lang("untitled"), "[WORDS]\r\nrstrPass=Untitled\r\n");  // no number: counts as 25
  WriteFile(Lang("seven"), "[TITLE]\r\nrstrLANGID=7\r\n[WORDS]\r\nrstrPass=Seven\r\n");
  WriteFile(dir_ / "QVNMDLang_b.ini.bak", "[TITLE]\r\nrstrLANGID=9\r\n[WORDS]\r\nrstrPass=Backup\r\n");
  std::filesystem::create_directory(Lang("dir"));

  const MessageStrings builtin = BuiltInMessageStrings();
  LoadLanguage(25);
  EXPECT_EQ(gMsg.rstrPass, builtin.rstrPass) << "25 reads no file";

  LoadLanguage(9);
  EXPECT_EQ(gMsg.rstrPass, "Pass B") << "the later name wins";
  EXPECT_EQ(gMsg.rstrYourLogin, "Login B");
  EXPECT_EQ(gMsg.rstrNo, "No A") << "a key missing from the later file keeps the earlier text";
  EXPECT_EQ(gMsg.rstrClientName, builtin.rstrClientName);

  // Resets the texts so that anything left over from number 9 would show if 8 applied some file.
  gMsg = builtin;
  LoadLanguage(8);
  EXPECT_EQ(gMsg.rstrPass, builtin.rstrPass) << "no file with the number";
}

TEST_F(LanguageTest, ASentLetterTextThatCannotTakeThreeTextsIsNotApplied) {
  // rstrLetterSent is formatted with three texts. Plain and positional %s, or fewer of them, pass.
  // %d, a fourth %s, a trailing % and %x are refused.
  const std::pair<const char*, bool> cases[] = {
      {"Sent to %s, subject %s, id %s", true},
      {"%2:s %1:s %0:s", true},
      {"Sent to %s", true},  // takes fewer texts: harmless
      {"Sent %d", false},
      {"Sent %s %s %s %s", false},
      {"Sent 100%", false},
      {"Sent %x", false},
  };
  for (const auto& [text, applied] : cases) {
    // Each case restarts from the built-in texts, so a text accepted earlier cannot pass for the
    // built-in one.
    gMsg = BuiltInMessageStrings();
    WriteFile(Lang("t"),
              std::string("[TITLE]\r\nrstrLANGID=9\r\n[WORDS]\r\nrstrPass=P\r\nrstrLetterSent=") + text + "\r\n");
    LoadLanguage(9);
    EXPECT_EQ(gMsg.rstrLetterSent, applied ? text : BuiltInMessageStrings().rstrLetterSent) << text;
    EXPECT_EQ(gMsg.rstrPass, "P") << "the rest of the file still applies";
  }
}

}  // namespace
}  // namespace qvn
