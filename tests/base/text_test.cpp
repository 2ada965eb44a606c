// The shared text helpers: what each trim removes, ASCII-only case folding, and line splitting.
#include "base/text.h"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(TextTest, TrimRemovesBlanksAndControlsOnly) {
  EXPECT_EQ(Trim(" \t\r\n a b \x01\x1f "), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim("\xC0\xE1"), "\xC0\xE1");  // Cyrillic bytes are above 127 and stay
  EXPECT_EQ(TrimChars("\t x \t", " "), "\t x \t");
  EXPECT_EQ(TrimChars("\t x \t", " \t"), "x");
  EXPECT_EQ(TrimChars("", " "), "");
  EXPECT_EQ(TrimChars("  ", " "), "");
}

TEST(TextTest, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(SameText("Windows-1251", "WINDOWS-1251"));
  EXPECT_FALSE(SameText("ab", "abc"));
  EXPECT_FALSE(SameText("\xC0", "\xE0"));  // Cyrillic A and a: no folding outside ASCII
  EXPECT_EQ(LowerAscii("TCP\xC0"), "tcp\xC0");
}

TEST(TextTest, SplitLinesTakesEveryLineEnd) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},         {"a", {"a"}},       {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}}, {"\n\n", {"", ""}}, {"a\n\rb", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace qvn
