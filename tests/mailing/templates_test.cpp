// Letter templates: line ends made CR LF, the end of the text, and the error of a missing file.
#include "mailing/templates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "base/journal.h"
#include "base/settings.h"
#include "support/test_files.h"

namespace qvn {
namespace {

// Each line end form (CR, LF or CR LF) becomes CR LF and a last line without an end gets one.
// "a\r\r\nb" and "a\n\rb" each count as two line ends, the text stops at the first NUL ("a\0b\nc"
// gives "a\r\n"), and bytes above 0x7F pass unchanged.
TEST(TemplateText, LineEndsAndEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb\r", "a\r\nb\r\n"},
      {"a\r\n\r\nb", "a\r\n\r\nb\r\n"},
      {"a\n\n", "a\r\n\r\n"},
      {"\n", "\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"a\n\rb", "a\r\n\r\nb\r\n"},
      {std::string("a\0b\nc", 5), "a\r\n"},
      {std::string("\0abc", 4), ""},
      {"\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5!\n", "\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5!\r\n"},
      {"\t.dot line \n", "\t.dot line \r\n"},
  };
  // PrintToString shows the input with its control and NUL bytes escaped when a case fails.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(TemplateText(bytes), text) << ::testing::PrintToString(bytes);
}

// Templates are read from BaseDir, which here is the test's temp dir, and all three are emptied
// first so only LoadTemplates can fill them.
class LoadTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BaseDir = dir_.dir();
    HeaderText = FooterText = InvalidFooterText = std::make_shared<const std::string>();
  }
  void Write(const std::string& name, const std::string& bytes) { test::WriteFile(dir_ / name, bytes); }
  // Returns the Error's message, or empty on success; other exception types are not caught.
  std::string ErrorOf() {
    try {
      LoadTemplates();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
  test::TempDir dir_;
};

TEST_F(LoadTemplatesTest, ReadsTheThreeFiles) {
  Write("qvnmdmailheader.txt", "Header\n");
  Write("qvnmdmailfooter.txt", "Footer 1\nFooter 2");
  // An empty file loads as empty text, with no CR LF added.
  Write("qvnmdmailinvalidfooter.txt", "");
  EXPECT_EQ(ErrorOf(), "");
  EXPECT_EQ(*HeaderText, "Header\r\n");
  EXPECT_EQ(*FooterText, "Footer 1\r\nFooter 2\r\n");
  EXPECT_EQ(*InvalidFooterText, "");
}

TEST_F(LoadTemplatesTest, TheFirstUnreadableFileRefusesWithItsName) {
  // Loading stops at the first file that cannot be opened; the message names it and gives the
  // system's reason.
  EXPECT_EQ(ErrorOf(), "Error proccessing qvnmdmailheader.txt. Cannot open file \"" + BaseDir +
                           "qvnmdmailheader.txt\". No such file or directory");

  Write("qvnmdmailheader.txt", "Header\n");
  std::filesystem::create_directory(BaseDir + "qvnmdmailfooter.txt");
  // A directory under the template's name is refused with "Is a directory".
  EXPECT_EQ(ErrorOf(), "Error proccessing qvnmdmailfooter.txt. Cannot open file \"" + BaseDir +
                           "qvnmdmailfooter.txt\". Is a directory");
  EXPECT_EQ(*HeaderText, "Header\r\n") << "a template read before the failure keeps its text";

  std::filesystem::remove(BaseDir + "qvnmdmailfooter.txt");
  Write("qvnmdmailfooter.txt", "Footer\n");
  EXPECT_EQ(ErrorOf(), "Error proccessing qvnmdmailinvalidfooter.txt. Cannot open file \"" + BaseDir +
                           "qvnmdmailinvalidfooter.txt\". No such file or directory");
}

TEST_F(LoadTemplatesTest, ATemplateOverOneMebibyteRefusesTheStart) {
  // Exactly kMaxTemplateBytes is accepted and gains a final CR LF; one byte more is refused.
  Write("qvnmdmailheader.txt", std::string(kMaxTemplateBytes, 'h'));  // the largest allowed
  Write("qvnmdmailfooter.txt", std::string(kMaxTemplateBytes + 1, 'f'));
  Write("qvnmdmailinvalidfooter.txt", "");
  EXPECT_EQ(ErrorOf(), "Error proccessing qvnmdmailfooter.txt. The file \"" + BaseDir +
                           "qvnmdmailfooter.txt\" is larger than 1048576 bytes (1 MiB), the most a template may have.");
  // The header was loaded before the footer failed: its kMaxTemplateBytes bytes plus the added CR
  // LF.
  EXPECT_EQ(HeaderText->size(), kMaxTemplateBytes + 2);
}

// Lines a mail server may refuse are named in the journal at start; the letters still carry them.
TEST_F(LoadTemplatesTest, LinesOverTheMailLineLimitAreJournaledWithTheirNumbers) {
  gSettings.FileName = BaseDir + "QVNMD.jrn";
  OpenJournal();
  Write("qvnmdmailheader.txt", "short\n" + std::string(998, 'a') + "\n" + std::string(999, 'b') + "\n");
  Write("qvnmdmailfooter.txt", "x\r\ny\r\n" + std::string(3000, 'c'));
  Write("qvnmdmailinvalidfooter.txt", std::string(5000, 'd'));
  EXPECT_EQ(ErrorOf(), "");
  std::string journal = test::ReadFile(gSettings.FileName);
  // Lines are numbered from 1 after line ends are made CR LF; a line over 2045 octets also gets
  // the note about what the letter carries.
  const char* expected[] = {
      "> Warning. Template qvnmdmailheader.txt line 3 has 999 octets: a mail server may refuse or break a line "
      "over 998 octets\r\n",
      "> Warning. Template qvnmdmailfooter.txt line 3 has 3000 octets: a mail server may refuse or break a line "
      "over 998 octets; the letter carries its first 2045\r\n",
      "> Warning. Template qvnmdmailinvalidfooter.txt line 1 has 5000 octets: a mail server may refuse or break a "
      "line over 998 octets; the letter carries its first 2045\r\n",
  };
  for (const char* line : expected) EXPECT_NE(journal.find(line), std::string::npos) << line << "\n" << journal;
  EXPECT_EQ(journal.find("line 2 has"), std::string::npos) << "998 octets is within the limit";
  EXPECT_EQ(*FooterText, "x\r\ny\r\n" + std::string(3000, 'c') + "\r\n") << "nothing is cut here";
}

}  // namespace
}  // namespace qvn
