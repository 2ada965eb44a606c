// The invitation's outcome messages: the field widths of the error line, the message string of the
// sent line, and a broken translation reported instead of raised.
#include "mailing/invitation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cp1251.h"
#include "base/strings.h"

namespace qvn {
namespace {

// Collects what a letter notifies.
struct Notes {
  // Every notified text in order; the flag that comes with it is dropped here.
  std::vector<std::string> lines;
  void Attach(TLetter& letter) {
    // The lambda keeps this, so the Notes must still exist whenever the letter reports.
    letter.OnNotify = [this](const std::string& text, bool) { lines.push_back(text); };
  }
};

TEST(InvitationTest, InitialValues) {
  TInvitation invitation;
  // The digit after % is a minimum width, not a position: the error text, the recipient and the
  // description are right-aligned in 1, 2 and 3 characters.
  EXPECT_EQ(invitation.ErrorFormat(), "Error. %1s Invalid address: %2s  %3s");
  EXPECT_EQ(invitation.SentFormat(), "The message has been sent to \"%s\".");
  EXPECT_EQ(invitation.Id(), 0);
}

TEST(InvitationTest, ErrorPadsEachFieldToItsWidth) {
  struct Case {
    std::string error_text, recipient, description, expected;
  } cases[] = {
      {"", "", "", "Error.   Invalid address:        "},
      {"", "x@y.z", "WebId = 1", "Error.   Invalid address: x@y.z  WebId = 1"},
      {"550 5.1.1 unknown", "a", "ab", "Error. 550 5.1.1 unknown Invalid address:  a   ab"},
      {"E", "ab", "abc", "Error. E Invalid address: ab  abc"},
  };
  // Worked case: recipient "a" becomes " a" and description "ab" becomes " ab". All-empty fields
  // still give 1+2+2+3 spaces after the colon, so the padding never depends on a value being
  // present, and longer values are not cut.
  for (const Case& c : cases) {
    TInvitation letter;
    Notes notes;
    notes.Attach(letter);
    letter.SetErrorText(c.error_text);
    letter.SetRecipient(c.recipient);
    letter.SetDescription(c.description);
    letter.ReportError();
    ASSERT_EQ(notes.lines.size(), 1u);
    EXPECT_EQ(notes.lines[0], c.expected) << c.error_text;
  }
}

TEST(InvitationTest, SentUsesTheMessageStringAndIgnoresSentFormat) {
  TInvitation letter;
  Notes notes;
  notes.Attach(letter);
  letter.SetRecipient("client@example.com");
  letter.SetSubject("Subject");
  letter.SetSentFormat("ignored %s");
  letter.SetId(-5);
  // The id -5 keeps its sign, and the notified text is already in cp1251, as the expected value
  // shows.
  letter.ReportSent();
  ASSERT_EQ(notes.lines.size(), 1u);
  EXPECT_EQ(notes.lines[0],
            Utf8ToCp1251("Письмо по адресу \"client@example.com\" отправлено. Тема: \"Subject\". ID=-5"));
}

TEST(InvitationTest, BrokenTranslationIsReportedNotRaised) {
  MessageStrings saved = gMsg;
  gMsg.rstrLetterSent = "%s %s %s %s %d";  // one placeholder more than the arguments
  TInvitation letter;
  Notes notes;
  notes.Attach(letter);
  EXPECT_NO_THROW(letter.ReportSent());
  // gMsg is global, so it is restored before the assertions; a failed ASSERT would otherwise leave
  // the broken string for later tests.
  gMsg = saved;
  ASSERT_EQ(notes.lines.size(), 1u);
  EXPECT_NE(notes.lines[0].find("%s %s %s %s %d"), std::string::npos);
}

}  // namespace
}  // namespace qvn
