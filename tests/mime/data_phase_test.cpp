// The data phase: data lines split and dot-stuffed, header entries that can only continue their header,
// the message's lines in blocks equal to the whole, and the message as a server keeps it.
#include "mime/data_phase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::mime {
namespace {

// Each case pairs one input line with the exact bytes AppendDataLines appends. Any CR, LF or CRLF
// inside the input starts a new wire line, and every wire line that begins with a dot gets a
// second dot. For example, "a\n.\rb" becomes "a", "..", "b", and in "a\r\r\n" the lone CR and the
// CRLF each end a line, which gives two empty lines after "a".
TEST(DataPhaseTest, DataLinesAreSplitAndDotStuffed) {
  struct Case {
    const char* line;
    const char* wire;
  } cases[] = {
      {"plain", "plain\r\n"},
      {".x", "..x\r\n"},
      {".", "..\r\n"},
      {"", "\r\n"},
      {"a\r\n.\r\nMAIL FROM:<x>", "a\r\n..\r\nMAIL FROM:<x>\r\n"},
      {"a\n.\rb", "a\r\n..\r\nb\r\n"},
      {"a\r\r\n", "a\r\n\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string wire;
    std::vector<std::string> shown;
    // With false the input is body text. The callback gets each wire line without its CRLF, so
    // joining the pieces with CRLF must rebuild exactly the bytes appended to wire.
    AppendDataLines(c.line, wire, false, [&](std::string_view piece) { shown.emplace_back(piece); });
    EXPECT_EQ(wire, c.wire) << c.line;
    std::string joined;
    for (const std::string& s : shown) joined += s + "\r\n";
    EXPECT_EQ(joined, c.wire);
  }
}

// With true the input is one header entry. An embedded break survives only if the next piece
// becomes a continuation line, which gets a leading space unless it already starts with white
// space, as "\tboundary" does. So "Bcc: evil@x" cannot become a header of its own. An empty piece
// is dropped rather than ending the header block, and a lone "." is indented instead of
// dot-stuffed.
TEST(DataPhaseTest, HeaderEntriesCanOnlyContinueTheirHeader) {
  struct Case {
    const char* line;
    const char* wire;
  } cases[] = {
      {"Content-Type: multipart/mixed;\r\n\tboundary=\"b\"", "Content-Type: multipart/mixed;\r\n\tboundary=\"b\"\r\n"},
      {"To: \"x\r\nBcc: evil@x\" <a@b>", "To: \"x\r\n Bcc: evil@x\" <a@b>\r\n"},
      {"Subject: a\r\n\r\n.\r\nbody", "Subject: a\r\n .\r\n body\r\n"},
      {"Subject: plain", "Subject: plain\r\n"},
  };
  for (const Case& c : cases) {
    std::string wire;
    AppendDataLines(c.line, wire, true, [](std::string_view) {});
    EXPECT_EQ(wire, c.wire) << c.line;
  }
}

// A composer with the gateway's header values whose body lines come from `body`; a line "THROW" makes
// the body source raise.
TMessageComposer Composer(const std::vector<std::string>& body) {
  TMessageComposer c;
  c.SetCharSet("windows-1251");
  c.ConvertToCharset = true;
  c.HdrFrom = "QVN <sender@example.com>";
  c.HdrTo = "client@example.org";
  c.HdrSubject = "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN";
  // lineNum counts from 1. A number past the end clears more, which ends the body. Otherwise the
  // text is copied into the caller's buffer of maxLen bytes.
  c.OnGetData = [body](int lineNum, char* line, int maxLen, bool& more) {
    if (lineNum > int(body.size())) {
      more = false;
      return;
    }
    const std::string& text = body[size_t(lineNum - 1)];
    if (text == "THROW") throw std::runtime_error("the body source failed");
    std::strncpy(line, text.c_str(), size_t(maxLen));
  };
  return c;
}

// The body covers an empty line, lines starting with one and two dots, a line holding an embedded
// CRLF and a 900-byte line.
const std::vector<std::string> kBody = {"Hello", "", ".", "..two dots", ".\r\nMAIL FROM:<x>", std::string(900, 'w'),
                                        "last"};

TEST(DataPhaseTest, TheWholeMessageEndsWithTheEndOfDataAndComesBackAsComposed) {
  TMessageComposer c = Composer(kBody);
  const std::string wire = FormatDataPhase(c, "mailhost", 0);
  std::string expected;
  for (const std::string& header : c.HeaderLines().Lines) expected += header + "\r\n";
  // This is the message as composed: the header lines joined with CRLF, then the body unstuffed,
  // with the embedded CRLF giving a line of its own.
  expected += "Hello\r\n\r\n.\r\n..two dots\r\n.\r\nMAIL FROM:<x>\r\n" + std::string(900, 'w') + "\r\nlast\r\n";
  // On the wire each dot-led line gains one dot, so "." becomes ".." and "..two dots" becomes
  // "...two dots". The preceding "\r\n\r\n" anchors the search at the boundary between header and
  // body.
  const std::string stuffed = "Hello\r\n\r\n..\r\n...two dots\r\n..\r\nMAIL FROM:<x>\r\n";
  EXPECT_NE(wire.find("\r\n\r\n" + stuffed), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("\r\nlast\r\n.\r\n")) << wire.substr(wire.size() - 40);
  // ReceivedMessage removes the doubled dots and the end marker, and must give back the composed
  // message byte for byte.
  EXPECT_EQ(ReceivedMessage(wire), expected);
}

TEST(DataPhaseTest, BlocksMakeTheSameBytesAsTheWhole) {
  TMessageComposer whole = Composer(kBody);
  const std::string expected = FormatDataPhase(whole, "mailhost", 0);
  // Each Fill call is limited to the current size plus block. Block sizes of 1 byte, 100 bytes and
  // 16 KiB must give the same bytes wherever the limits fall, and the guard of 1000 calls catches
  // a Fill that stops making progress.
  for (size_t block : {size_t(1), size_t(100), size_t(16 * 1024)}) {
    TMessageComposer c = Composer(kBody);
    TDataPhase data(c, "mailhost", 0);
    std::string wire, shown;
    int calls = 0;
    while (!data.Done()) {
      const size_t before = wire.size();
      data.Fill(wire, before + block, [&](std::string_view piece) { shown += std::string(piece) + "\r\n"; });
      ++calls;
      ASSERT_LT(calls, 1000);
    }
    EXPECT_EQ(wire, shown);
    // The Date and Message-ID differ from one composition to the next: compare from the body on.
    const size_t body = expected.find("\r\n\r\n");
    // The pieces written by Fill stop before the lone-dot line that FormatDataPhase ends with, so
    // ".\r\n" is appended here before comparing.
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n")) + ".\r\n", expected.substr(body)) << block;
  }
}

TEST(DataPhaseTest, ABodySourceThatRaisesEndsTheBody) {
  TMessageComposer c = Composer({"first", "THROW", "never"});
  // The exception from the body source does not escape: the body ends after the last line read,
  // the end-of-data line still follows, and "never" is not sent.
  EXPECT_TRUE(FormatDataPhase(c, "h", 0).ends_with("\r\n\r\nfirst\r\n.\r\n"));
}

// Everything after the first lone-dot line is ignored, a wire without one is kept whole, and a
// terminator alone gives an empty message.
TEST(DataPhaseTest, ReceivedMessageDropsTheEndOfDataAndTheDoubledDots) {
  struct Case {
    const char* wire;
    const char* message;
  } cases[] = {
      {"a\r\n.\r\n", "a\r\n"},
      {"..\r\n...x\r\n.\r\n", ".\r\n..x\r\n"},
      {"a\r\n.\r\nafter\r\n", "a\r\n"},
      {"no end\r\n", "no end\r\n"},
      {".\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReceivedMessage(c.wire), c.message) << c.wire;
}

}  // namespace
}  // namespace qvn::mime
