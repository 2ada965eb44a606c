// Letter templates: line ends made CR LF, the end of the text, and the error of a missing file.
#include "mailing/templates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "base/settings.h"
#include "support/test_files.h"

namespace qvn {
namespace {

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
  for (const auto& [bytes, text] : cases) EXPECT_EQ(TemplateText(bytes), text) << ::testing::PrintToString(bytes);
}

class LoadTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BaseDir = dir_.dir();
    HeaderText = FooterText = InvalidFooterText = "";
  }
  void Write(const std::string& name, const std::string& bytes) { test::WriteFile(dir_ / name, bytes); }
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
  Write("qvnmdmailinvalidfooter.txt", "");
  EXPECT_EQ(ErrorOf(), "");
  EXPECT_EQ(HeaderText, "Header\r\n");
  EXPECT_EQ(FooterText, "Footer 1\r\nFooter 2\r\n");
  EXPECT_EQ(InvalidFooterText, "");
}

TEST_F(LoadTemplatesTest, TheFirstUnreadableFileRefusesWithItsName) {
  EXPECT_EQ(ErrorOf(), "Error proccessing qvnmdmailheader.txt. Cannot open file \"" + BaseDir +
                           "qvnmdmailheader.txt\". No such file or directory");

  Write("qvnmdmailheader.txt", "Header\n");
  std::filesystem::create_directory(BaseDir + "qvnmdmailfooter.txt");
  EXPECT_EQ(ErrorOf(), "Error proccessing qvnmdmailfooter.txt. Cannot open file \"" + BaseDir +
                           "qvnmdmailfooter.txt\". Is a directory");
  EXPECT_EQ(HeaderText, "Header\r\n") << "a template read before the failure keeps its text";

  std::filesystem::remove(BaseDir + "qvnmdmailfooter.txt");
  Write("qvnmdmailfooter.txt", "Footer\n");
  EXPECT_EQ(ErrorOf(), "Error proccessing qvnmdmailinvalidfooter.txt. Cannot open file \"" + BaseDir +
                           "qvnmdmailinvalidfooter.txt\". No such file or directory");
}

}  // namespace
}  // namespace qvn
