// A letter's body read as data lines from a chain of shared texts: the same lines as the texts joined
// and cut at every CR LF, wherever the texts meet, in order or going back.
#include "smtp/letter_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

using Lines = std::vector<std::string>;

// The lines of the joined text, cut at every CR LF; a final CR LF adds no empty line.
Lines JoinedLines(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& t : texts) text += t;
  Lines lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TLetterBody BodyOf(const std::vector<std::string>& texts) {
  std::vector<TLetterBody::Text> shared;
  for (const std::string& t : texts) shared.push_back(std::make_shared<const std::string>(t));
  return TLetterBody(std::move(shared));
}

Lines Read(const TLetterBody& body) {
  Lines lines;
  for (std::string line; body.Line(lines.size() + 1, line);) lines.push_back(line);
  return lines;
}

TEST(LetterBodyTest, LinesAreTheJoinedTextCutAtEveryCrLf) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"a\r\n"},
      {"a"},
      {"\r\n"},
      {"a\r\n\r\nb\r\n"},
      {"a\rb\nc\r\nd"},
      {"Header 1\r\n", " block: pass", "Footer 1\r\n\r\nFooter 3\r\n"},  // a block without a line end
      {"a\r", "\nb"},                                                    // a CR LF cut between two texts
      {"a\r", "", "\n", "b\r", "\r\n"},
      {"\r", "\n"},
      {"", "", "x", ""},
      {"a\r\n", "\r\n"},
  };
  for (const auto& texts : cases) EXPECT_EQ(Read(BodyOf(texts)), JoinedLines(texts)) << testing::PrintToString(texts);
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(Read(BodyOf({forty})).size(), 40u);
}

TEST(LetterBodyTest, AnyLineCanBeReadAgainAndTheTextsAreShared) {
  auto header = std::make_shared<const std::string>("one\r\ntwo\r\n");
  TLetterBody body({header, std::make_shared<const std::string>("three")});
  std::string line;
  EXPECT_TRUE(body.Line(3, line));
  EXPECT_EQ(line, "three");
  EXPECT_TRUE(body.Line(1, line));
  EXPECT_EQ(line, "one");
  EXPECT_FALSE(body.Line(4, line));
  EXPECT_FALSE(body.Line(0, line));
  EXPECT_TRUE(body.Line(2, line));
  EXPECT_EQ(line, "two");
  TLetterBody second({header});
  EXPECT_EQ(header.use_count(), 3) << "each letter points to the one text";
}

}  // namespace
}  // namespace qvn
