// The general letter: its initial values, its outcome messages, the notification path and the body.
#include "smtp/letter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvn {
namespace {

// Collects what a letter notifies.
struct Notes {
  // One entry per notification, in order: the text and the flag the letter passed with it.
  std::vector<std::pair<std::string, bool>> lines;
  void Attach(TLetter& letter) {
    // Replaces any earlier handler; the lambda captures this, so the Notes must outlive every
    // report the letter makes.
    letter.OnNotify = [this](const std::string& text, bool flag) { lines.emplace_back(text, flag); };
  }
};

TEST(LetterTest, InitialValues) {
  TLetter letter;
  EXPECT_EQ(letter.ErrorFormat(), "Error: %1s");
  EXPECT_EQ(letter.SentFormat(), "The message has been sent to \"%s\".");
  EXPECT_EQ(letter.Body(), nullptr);
  EXPECT_TRUE(letter.Attachments().empty());
  EXPECT_EQ(letter.ErrorCode(), 0);
}

TEST(LetterTest, ReportsOfTheGeneralLetter) {
  // The formats are filled in verbatim: an empty error text leaves "Error: " followed by a space,
  // and an empty recipient leaves empty quotes.
  struct Case {
    std::string error_text, recipient, error, sent;
  } cases[] = {
      {"", "a@b", "Error:  ", "The message has been sent to \"a@b\"."},
      {"550 no such user", "", "Error: 550 no such user", "The message has been sent to \"\"."},
  };
  for (const Case& c : cases) {
    TLetter letter;
    Notes notes;
    notes.Attach(letter);
    letter.SetErrorText(c.error_text);
    letter.SetRecipient(c.recipient);
    // The two reports do not depend on each other or on the outcome: one letter yields both lines,
    // the error first, each with the flag true.
    letter.ReportError();
    letter.ReportSent();
    ASSERT_EQ(notes.lines.size(), 2u);
    EXPECT_EQ(notes.lines[0].first, c.error);
    EXPECT_EQ(notes.lines[1].first, c.sent);
    EXPECT_TRUE(notes.lines[0].second);
    EXPECT_TRUE(notes.lines[1].second);
  }
}

TEST(LetterTest, WithoutOnNotifyNothingHappens) {
  TLetter letter;
  // With no handler set, every report must simply do nothing.
  EXPECT_NO_THROW(letter.ReportError());
  EXPECT_NO_THROW(letter.ReportSent());
  EXPECT_NO_THROW(letter.Notify("x"));
}

TEST(LetterTest, BodyIsOwnedOnceSet) {
  TLetter letter;
  // The second text starts with CR LF, which ends an empty line after "first", so the three texts
  // read as three lines with the middle one empty.
  letter.SetBody(TLetterBody(
      {std::make_shared<const std::string>("first\r\n"), std::make_shared<const std::string>("\r\nthird")}));
  ASSERT_NE(letter.Body(), nullptr);
  std::vector<std::string> lines;
  // Line numbers start at 1, and the first false ends the body.
  for (std::string line; letter.Body()->Line(lines.size() + 1, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third"}));
}

}  // namespace
}  // namespace qvn
