/*
 * Checks the charset table and conversions used by the MIME composer: table entries by index,
 * names to code pages and back, which code pages count as multi-byte, and byte conversion between
 * code pages. Bytes with no character become "?" on each route tested, and windows-1251 conversion
 * must match the route through code page 1200 byte for byte. The composer's CharSet and line-wrap
 * settings, which rest on these functions, are checked last.
 */
#include "mime/charset.h"

#include <gtest/gtest.h>

#include "mime/composer.h"

namespace qvn::mime {
namespace {

TEST(CharsetTest, TableShape) {
  EXPECT_EQ(CharsetTableEntry(0).codePage, 1251u);
  EXPECT_EQ(CharsetTableEntry(0).names, "windows-1251");
  // Entry 1 is a placeholder with no code page and an empty name.
  EXPECT_EQ(CharsetTableEntry(1).codePage, kCodePageNotMapped);
  EXPECT_EQ(CharsetTableEntry(1).names, "");
  EXPECT_EQ(CharsetTableEntry(2).names, "utf-8");
  EXPECT_EQ(CharsetTableEntry(79).codePage, 20261u);
  // Each entry's number equals its index.
  for (int i = 0; i < kCharsetCount; ++i) EXPECT_EQ(CharsetTableEntry(i).number, i);
}

TEST(CharsetTest, NameToCodePage) {
  struct Case {
    const char* name;
    uint32_t codePage;
  } cases[] = {{"LATIN1", 28591},      {"cp819", 28591},      {"csisolatin1", 28591}, {"windows-1251", 1251},
               {"Windows-1252", 1252}, {"utf-8", 65001},      {"koi8-r", 20866},      {"cp866", 866},
               {"us-ascii", 20127},    {"iso-8859-5", 28595}, {"gb18030", 54936},     {"shift_jis", 932},
               {"x-unknown", 65536},   {"", 65536},           {"x-cp50227", 65537}};
  for (const Case& c : cases) EXPECT_EQ(CharsetToCodePage(c.name), c.codePage) << c.name;
  EXPECT_TRUE(CharsetFound(1251));
  EXPECT_FALSE(CharsetFound(65536));
  EXPECT_FALSE(CharsetFound(65537));
}

TEST(CharsetTest, CodePageToName) {
  EXPECT_EQ(CodePageToCharset(708), "iso-8859-6");
  EXPECT_EQ(CodePageToCharset(1251), "windows-1251");
  EXPECT_EQ(CodePageToCharset(28591), "iso-8859-1");
  // Code page 0 gives windows-1251, while 1361 has no name and gives an empty string.
  EXPECT_EQ(CodePageToCharset(0), "windows-1251");
  EXPECT_EQ(CodePageToCharset(1361), "");
}

TEST(CharsetTest, MultiByteList) {
  // 1145 is single-byte and 1146 multi-byte, and code page 0 counts as multi-byte.
  for (uint32_t cp : {37u, 866u, 1146u - 1, 1251u, 28591u, 28599u, 38598u, 20127u, 10000u, 20866u})
    EXPECT_FALSE(IsMultiByteCodePage(cp)) << cp;
  for (uint32_t cp : {1146u, 1148u, 65001u, 932u, 1200u, 28600u, 0u, 870u}) EXPECT_TRUE(IsMultiByteCodePage(cp)) << cp;
}

TEST(CharsetTest, ConvertCodePage) {
  EXPECT_EQ(ConvertCodePage("\xCF\xF0\xE8", 1251, 1251), "\xCF\xF0\xE8");
  EXPECT_EQ(ConvertCodePage("\xCF\xF0\xE8", 1251, 65001), "\xD0\x9F\xD1\x80\xD0\xB8");
  EXPECT_EQ(ConvertCodePage("\xD0\x9F\xD1\x80\xD0\xB8", 65001, 1251), "\xCF\xF0\xE8");
  EXPECT_EQ(ConvertCodePage("\xCF", 1251, 20866), "\xF0");  // koi8-r
  // windows-1252 e-acute has no windows-1251 letter: replaced, not an error.
  EXPECT_EQ(ConvertCodePage("caf\xE9", 1252, 1251), "caf?");
  EXPECT_EQ(ConvertCodePage("", 1252, 1251), "");
  std::string longText(5000, '\xE0');
  // Each of the 5000 bytes becomes two UTF-8 bytes, 10000 in all, so long text is not cut.
  EXPECT_EQ(ConvertCodePage(longText, 1251, 65001).size(), 10000u);
}

// A source byte with no character becomes "?" on every path, as in the database drivers' conversions.
TEST(CharsetTest, AByteWithNoCharacterBecomesAQuestionMark) {
  struct Case {
    std::string text;
    uint32_t from, to;
    std::string expected;
  } cases[] = {
      {"a\x98z", 1251, 65001, "a?z"},  // the one Windows-1251 byte without a character
      {"a\x98z", 1251, 20866, "a?z"},  // the same through iconv, to koi8-r
      {"a\x98z", 1251, 1200, std::string("a\0?\0z\0", 6)},
      {"a\xFFz", 65001, 1251, "a?z"},  // no UTF-8 sequence starts with 0xFF
      {"a\xFFz", 65001, 20866, "a?z"},
      {"a\xD0", 65001, 1251, "a?"},  // a sequence cut short by the end
      {"a\xD0", 65001, 20866, "a?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertCodePage(c.text, c.from, c.to), c.expected) << c.from << " -> " << c.to;
  }
}

// Windows-1251 <-> UTF-8 goes through base's table; iconv's (through UTF-16) must agree byte for byte.
TEST(CharsetTest, TheWindows1251TableAgreesWithIconv) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    // The same UTF-8 built in two steps through code page 1200.
    const std::string utf8 = ConvertCodePage(ConvertCodePage(byte, 1251, 1200), 1200, 65001);
    EXPECT_EQ(ConvertCodePage(byte, 1251, 65001), utf8) << b;
    EXPECT_EQ(ConvertCodePage(utf8, 65001, 1251), ConvertCodePage(ConvertCodePage(utf8, 65001, 1200), 1200, 1251)) << b;
  }
}

TEST(CharsetTest, CharSetPropertyOfComposer) {
  TMessageComposer composer;
  EXPECT_EQ(composer.CharSet(), "windows-1251");
  // Names are trimmed and lowercased before lookup.
  EXPECT_TRUE(composer.SetCharSet("  Windows-1251 "));
  EXPECT_EQ(composer.CharSet(), "windows-1251");
  EXPECT_EQ(composer.CodePage(), 1251u);
  EXPECT_FALSE(composer.MultiByte());
  EXPECT_TRUE(composer.SetCharSet("utf-8"));
  EXPECT_TRUE(composer.MultiByte());
  // A refused name does not keep the previous utf-8: the composer falls back to windows-1251, code
  // page 1251.
  EXPECT_FALSE(composer.SetCharSet("koi9"));
  EXPECT_EQ(composer.CharSet(), "windows-1251");
  EXPECT_EQ(composer.CodePage(), 1251u);
  EXPECT_FALSE(composer.MultiByte());
  // An empty name is accepted and gives windows-1251.
  EXPECT_TRUE(composer.SetCharSet(""));
  EXPECT_EQ(composer.CharSet(), "windows-1251");
}

TEST(CharsetTest, WrapMsgMaxLineLenIsClamped) {
  TMessageComposer composer;
  // Defaults to 76; values are clamped to the range 16..1022.
  EXPECT_EQ(composer.WrapMsgMaxLineLen(), 76);
  composer.SetWrapMsgMaxLineLen(5);
  EXPECT_EQ(composer.WrapMsgMaxLineLen(), 16);
  composer.SetWrapMsgMaxLineLen(5000);
  EXPECT_EQ(composer.WrapMsgMaxLineLen(), 1022);
}

}  // namespace
}  // namespace qvn::mime
