// The letters' outcome messages, their widths and the notification path.
#include "smtp/letter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/cp1251.h"
#include "base/strings.h"

namespace qvn {
namespace {

// Collects what a letter notifies.
struct Notes {
  // Each notified text with the flag sent alongside it; both reports of the general letter pass
  // true.
  std::vector<std::pair<std::string, bool>> lines;
  void Attach(TLetter& letter) {
    letter.OnNotify = [this](const std::string& text, bool flag) { lines.emplace_back(text, flag); };
  }
};

TEST(LetterTest, InitialValues) {
  TLetter letter;
  // The general letter's error format has one field of width 1, and a new letter has no body, no
  // attachments and error code 0.
  EXPECT_EQ(letter.ErrorFormat(), "Error: %1s");
  EXPECT_EQ(letter.SentFormat(), "The message has been sent to \"%s\".");
  EXPECT_EQ(letter.Body(), nullptr);
  EXPECT_TRUE(letter.Attachments().empty());
  EXPECT_EQ(letter.ErrorCode(), 0);

  TInvitation invitation;
  EXPECT_EQ(invitation.ErrorFormat(), "Error. %1s Invalid address: %2s  %3s");
  EXPECT_EQ(invitation.SentFormat(), "The message has been sent to \"%s\".");
  EXPECT_EQ(invitation.Id(), 0);
}

TEST(LetterTest, ReportsOfTheGeneralLetter) {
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
    // An empty error text is padded to width 1, giving "Error:" followed by two spaces, while an
    // empty recipient leaves empty quotes.
    letter.ReportError();
    letter.ReportSent();
    ASSERT_EQ(notes.lines.size(), 2u);
    EXPECT_EQ(notes.lines[0].first, c.error);
    EXPECT_EQ(notes.lines[1].first, c.sent);
    EXPECT_TRUE(notes.lines[0].second);
    EXPECT_TRUE(notes.lines[1].second);
  }
}

TEST(LetterTest, InvitationErrorPadsEachFieldToItsWidth) {
  struct Case {
    std::string error_text, recipient, description, expected;
  } cases[] = {
      {"", "", "", "Error.   Invalid address:        "},
      {"", "x@y.z", "WebId = 1", "Error.   Invalid address: x@y.z  WebId = 1"},
      {"550 5.1.1 unknown", "a", "ab", "Error. 550 5.1.1 unknown Invalid address:  a   ab"},
      {"E", "ab", "abc", "Error. E Invalid address: ab  abc"},
  };
  // These are the same widths as the invitation's own test: 1, 2 and 3 characters, right-aligned,
  // never cut.
  for (const Case& c : cases) {
    TInvitation letter;
    Notes notes;
    notes.Attach(letter);
    letter.SetErrorText(c.error_text);
    letter.SetRecipient(c.recipient);
    letter.SetDescription(c.description);
    letter.ReportError();
    ASSERT_EQ(notes.lines.size(), 1u);
    EXPECT_EQ(notes.lines[0].first, c.expected) << c.error_text;
  }
}

TEST(LetterTest, InvitationSentUsesTheMessageStringAndIgnoresSentFormat) {
  TInvitation letter;
  Notes notes;
  notes.Attach(letter);
  letter.SetRecipient("client@example.com");
  letter.SetSubject("Subject");
  // The sent format set here is never used; ReportSent fills the message string instead.
  letter.SetSentFormat("ignored %s");
  letter.SetId(-5);
  letter.ReportSent();
  ASSERT_EQ(notes.lines.size(), 1u);
  EXPECT_EQ(notes.lines[0].first,
            Utf8ToCp1251("Письмо по адресу \"client@example.com\" отправлено. Тема: \"Subject\". ID=-5"));
}

TEST(LetterTest, BrokenTranslationIsReportedNotRaised) {
  MessageStrings saved = gMsg;
  gMsg.rstrLetterSent = "%s %s %s %s %d";  // one placeholder more than the arguments
  TInvitation letter;
  Notes notes;
  notes.Attach(letter);
  EXPECT_NO_THROW(letter.ReportSent());
  // Restored before the assertions, so a failed one does not leave the broken string in gMsg.
  gMsg = saved;
  ASSERT_EQ(notes.lines.size(), 1u);
  EXPECT_NE(notes.lines[0].first.find("%s %s %s %s %d"), std::string::npos);
}

// With no OnNotify handler set, the reports and Notify do nothing and throw nothing.
TEST(LetterTest, WithoutOnNotifyNothingHappens) {
  TInvitation letter;
  EXPECT_NO_THROW(letter.ReportError());
  EXPECT_NO_THROW(letter.ReportSent());
  EXPECT_NO_THROW(letter.Notify("x"));
}

TEST(LetterTest, BodyIsOwnedOnceSet) {
  TInvitation letter;
  // The body takes ownership of the two shared texts; lines are cut after the texts are joined, so
  // "first\r\n" + "\r\nthird" gives first, an empty line, and third.
  letter.SetBody(TLetterBody(
      {std::make_shared<const std::string>("first\r\n"), std::make_shared<const std::string>("\r\nthird")}));
  ASSERT_NE(letter.Body(), nullptr);
  std::vector<std::string> lines;
  // Line numbers start at 1 and lines.size() + 1 is the next one; Line returns false past the last
  // line, which ends the loop, and the last text needs no closing line break.
  for (std::string line; letter.Body()->Line(lines.size() + 1, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third"}));
}

}  // namespace
}  // namespace qvn
