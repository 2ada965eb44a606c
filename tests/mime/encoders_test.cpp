/*
 * Tests the encoders used for mail text: Base64, the check for bytes that require MIME encoding,
 * encoded words in Q or B form built by HdrEncodeInLine, and quoted-printable runs that escape a
 * set of bytes chosen by the caller.
 */
#include "mime/encoders.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/error.h"

namespace qvn::mime {
namespace {

TEST(EncodersTest, Base64MatchesTheRfcVectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},        {"a", "YQ=="},          {"ab", "YWI="},
               {"abc", "YWJj"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00", "//4A"}};
  for (const Case& c : cases) {
    // strlen would stop at the embedded zero in the last case, so that case, recognised by its
    // first byte, is given its length of 3 directly.
    std::string in(c.in, c.in[0] == '\xff' ? 3 : std::strlen(c.in));
    EXPECT_EQ(EncodeBase64Text(in), c.out) << c.in;
  }
  // The explicit length of 16 keeps the embedded zeros, and they must be encoded like any other
  // byte.
  EXPECT_EQ(EncodeBase64Text(std::string("user\0user\0secret", 16)), "dXOgwiI0l3PdFGYeC0FpmG==");
}

TEST(EncodersTest, NeedsMimeEncodingOnlyOutsidePrintableAsciiTabCrLf) {
  EXPECT_FALSE(NeedsMimeEncoding(""));
  EXPECT_FALSE(NeedsMimeEncoding("Invitation - QVN"));
  EXPECT_FALSE(NeedsMimeEncoding("a\tb\r\nc~"));
  EXPECT_TRUE(NeedsMimeEncoding("\xCF"));  // Cyrillic capital Pe in windows-1251
  EXPECT_TRUE(NeedsMimeEncoding("a\x7F"));
  EXPECT_TRUE(NeedsMimeEncoding(std::string("a\0b", 3)));
  EXPECT_TRUE(NeedsMimeEncoding("a\x0B"));
}

TEST(EncodersTest, EncodedWordOfCyrillicSubject) {
  // "Приглашение - QVN" in windows-1251.
  std::string subject = "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN";
  EXPECT_EQ(HdrEncodeInLine(subject, SpecialsRfc822(), 'Q', "windows-1251"),
            "=?windows-1251?Q?=CF=F0=E8=E3=EB=E0=F8=E5=ED=E8=E5_-_QVN?=");
  // The charset name is written in lower case whatever case it is given in, and an empty text
  // gives no encoded word at all.
  EXPECT_EQ(HdrEncodeInLine("x", SpecialsRfc822(), 'Q', "WINDOWS-1251"), "=?windows-1251?Q?x?=");
  EXPECT_EQ(HdrEncodeInLine("", SpecialsRfc822(), 'Q', "windows-1251"), "");
}

TEST(EncodersTest, EncodedWordEscapesSpecialsAndQExtras) {
  EXPECT_EQ(HdrEncodeInLine("_?=.@\t()<>,;:\\\"[]a", SpecialsRfc822(), 'Q', "windows-1251"),
            "=?windows-1251?Q?=5F=3F=3D=2E=40=09=28=29=3C=3E=2C=3B=3A=5C=22=5B=5Da?=");
}

TEST(EncodersTest, LongSubjectStaysOneEncodedWord) {
  std::string subject(200, '\xE0');
  std::string word = HdrEncodeInLine(subject, SpecialsRfc822(), 'Q', "windows-1251");
  EXPECT_GT(word.size(), 600u);
  EXPECT_EQ(word.find("\r\n"), std::string::npos);
  // The prefix "=?windows-1251?Q?" is 17 characters long. The first "?=" after it must be the last
  // two characters, so all 200 bytes stay in one encoded word without a line break.
  EXPECT_EQ(word.find("?=", 17), word.size() - 2);
}

// An unknown charset or the encoding letter Z raises Error with a text naming the function and the
// bad value, while B with "utf-8" is accepted.
TEST(EncodersTest, EncodedWordRejectsBadArguments) {
  try {
    HdrEncodeInLine("a", SpecialsRfc822(), 'Q', "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Function 'HdrEncodeInLine', invalid CharSet: x");
  }
  try {
    HdrEncodeInLine("a", SpecialsRfc822(), 'Z', "windows-1251");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Function 'HdrEncodeInLine', invalid EncType: Z");
  }
  EXPECT_EQ(HdrEncodeInLine("abc", SpecialsRfc822(), 'B', "utf-8"), "=?utf-8?B?YWJj?=");
}

TEST(EncodersTest, QuotedPrintableRunEncodesOnlyWhatItIsAsked) {
  ByteSet space;
  space.set(' ');
  // The equals sign is escaped even with an empty set, and bytes in the set become =XX. With the
  // last argument true a space in the set becomes "_", and control and high bytes are escaped even
  // though the set is empty.
  EXPECT_EQ(EncodeQuotedPrintableRun("a b=c", ByteSet(), false), "a b=3Dc");
  EXPECT_EQ(EncodeQuotedPrintableRun("a b", space, false), "a=20b");
  EXPECT_EQ(EncodeQuotedPrintableRun("a b", space, true), "a_b");
  EXPECT_EQ(EncodeQuotedPrintableRun("\x01\xFF", ByteSet(), true), "=01=FF");
}

}  // namespace
}  // namespace qvn::mime
