/*
 * Tests how the message composer builds its header lines: the exact block of a gateway letter,
 * Date text across time zones and under a foreign locale, the shape and uniqueness of Message-IDs,
 * parsing and rendering of address lists, and which optional headers appear. ZoneGuard pins TZ for
 * one scope so that local times are predictable, and Utc builds instants from UTC fields. Tests
 * that format a Date hold a ZoneGuard so that the machine's zone does not leak in.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "mime/composer.h"
#include "mime/header_lines.h"

namespace qvn::mime {
namespace {

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
 public:
  // localtime sees a TZ change only after tzset rereads it, so both the constructor and the
  // destructor call it. The old value is copied because the pointer from getenv may not survive
  // setenv.
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// timegm reads the fields as UTC whatever TZ says, so the same instant is fed to every zone.
// Months are given from 1 and converted to the 0-based tm_mon.
std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

// "YYYYMMDDhhmmssmmm.XXXXXXXXXXXXXXXX@host": 17 digits, a dot, 16 upper-case hex digits, "@", the host.
bool IsMessageId(const std::string& id, const std::string& host) {
  // The length check comes first so the index reads stay in range: 17 digits, a dot, 16 hex digits
  // and "@" put the dot at 17 and the "@" at 34.
  if (id.size() != 17 + 1 + 16 + 1 + host.size() || id[17] != '.' || id[34] != '@') return false;
  for (int i = 0; i < 17; ++i)
    if (id[i] < '0' || id[i] > '9') return false;
  for (int i = 18; i < 34; ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F'))) return false;
  return id.substr(35) == host;
}

const char kSubject[] = "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN";  // windows-1251

TMessageComposer GatewayComposer() {
  TMessageComposer c;
  c.SetCharSet("windows-1251");
  c.ConvertToCharset = true;
  c.HdrPriority = smtpPriorityNormal;
  c.HdrFrom = "sender@example.com";
  c.HdrTo = "client@example.org";
  c.HdrSubject = kSubject;
  return c;
}

TEST(HeaderBlockTest, GatewayLetterByteForByte) {
  // POSIX TZ inverts the sign, so "MSK-3" is three hours east of UTC and 07:05:07 UTC prints as
  // 10:05:07 +0300.
  ZoneGuard zone("MSK-3");
  TMessageComposer c = GatewayComposer();
  c.PrepareMessage(Utc(2025, 12, 8, 7, 5, 7));
  std::vector<std::string> lines = c.BuildHeaderBlock("mailhost", Utc(2025, 12, 8, 7, 5, 7));
  // Ten fixed lines, then the Message-ID line, then the empty line that ends the header block.
  ASSERT_EQ(lines.size(), 12u);
  std::vector<std::string> expected = {
      "From: sender@example.com",
      "To: client@example.org",
      "Subject: =?windows-1251?Q?=CF=F0=E8=E3=EB=E0=F8=E5=ED=E8=E5_-_QVN?=",
      "Sender: sender@example.com",
      "Mime-Version: 1.0",
      "Content-Type: text/plain; charset=\"windows-1251\"",
      "Date: Mon, 8 Dec 2025 10:05:07 +0300",
      "X-Priority: 3",
      "Priority: Normal",
      "X-MSMail-Priority: Normal",
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  // The id depends on the clock and on random digits, so only its shape is checked, along with the
  // angle brackets around it in the header line.
  EXPECT_TRUE(IsMessageId(c.MessageId(), "mailhost")) << lines[10];
  EXPECT_EQ(lines[10], "Message-ID: <" + c.MessageId() + ">");
  EXPECT_EQ(lines[11], "");
}

// The offset follows the zone: UTC0 is written as -0000, EST5 as -0500, and the half-hour zone
// IST-5:30 shifts 07:05:07 to 12:35:07 +0530.
TEST(HeaderBlockTest, DateZonesAndEnglishNames) {
  std::time_t t = Utc(2025, 12, 8, 7, 5, 7);
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(FormatMailDate(t), "Mon, 8 Dec 2025 07:05:07 -0000");
  }
  {
    ZoneGuard zone("EST5");
    EXPECT_EQ(FormatMailDate(t), "Mon, 8 Dec 2025 02:05:07 -0500");
  }
  {
    ZoneGuard zone("IST-5:30");
    EXPECT_EQ(FormatMailDate(t), "Mon, 8 Dec 2025 12:35:07 +0530");
  }
  ZoneGuard zone("UTC0");
  // A non-English locale must not change the names.
  if (std::setlocale(LC_TIME, "ru_RU.UTF-8") != nullptr) {
    EXPECT_EQ(FormatMailDate(Utc(2026, 3, 1, 0, 0, 0)), "Sun, 1 Mar 2026 00:00:00 -0000");
    std::setlocale(LC_TIME, "C");
  }
  EXPECT_EQ(FormatMailDate(Utc(2026, 3, 1, 0, 0, 0)), "Sun, 1 Mar 2026 00:00:00 -0000");
}

TEST(HeaderBlockTest, MessageIdsDifferWithinOneMillisecond) {
  std::set<std::string> ids;
  // One thousand ids made back to back, many with equal time digits, must still all differ.
  for (int i = 0; i < 1000; ++i) ids.insert(MakeMessageId("h"));
  EXPECT_EQ(ids.size(), 1000u);
  for (const std::string& id : ids) {
    ASSERT_TRUE(IsMessageId(id, "h")) << id;
    // Each of the four 4-digit hex groups after the dot must be at most 0x7FFE.
    for (int g = 0; g < 4; ++g) EXPECT_LE(std::stoi(id.substr(18 + 4 * g, 4), nullptr, 16), 0x7FFE);
  }
}

// Items are split at commas, semicolons and line breaks, empty items are dropped, and the rest are
// joined with bare commas. A display name is double-quoted with quotes and backslashes escaped,
// unless it has high bytes, in which case it becomes a Q encoded word in the header's charset. A
// lone "<addr>" loses its brackets, and a single quote that never closes swallows the comma,
// leaving one item with the quote removed.
TEST(HeaderBlockTest, AddressHeaders) {
  struct Case {
    const char* list;
    const char* line;
  } cases[] = {
      {"a@x.com; b@y.com", "To: a@x.com,b@y.com"},
      {"Ivan Petrov <ivan@x.com>", "To: \"Ivan Petrov\" <ivan@x.com>"},
      {"\"Petrov, Ivan\" <ivan@x.com>, b@y.com", "To: \"Petrov, Ivan\" <ivan@x.com>,b@y.com"},
      {"Say \"hi\\\" <s@x.com>", "To: \"Say \\\"hi\\\\\\\"\" <s@x.com>"},
      {"\xC8\xE2\xE0\xED <ivan@x.com>", "To: =?windows-1251?Q?=C8=E2=E0=ED?= <ivan@x.com>"},
      {"<only@x.com>", "To: only@x.com"},
      {"'unclosed, a@b.c", "To: unclosed, a@b.c"},
      {"a@x.com,,;  ,b@y.com,", "To: a@x.com,b@y.com"},
      {"a@x.com\r\nb@y.com", "To: a@x.com,b@y.com"},
  };
  for (const Case& c : cases) {
    TSmtpHeaderLines h;
    h.CharSet = "windows-1251";
    h.CodePage = 1251;
    // The whole list, however many addresses it holds, becomes one header line.
    h.AddAddressHeader("To: ", c.list);
    ASSERT_EQ(h.Lines.size(), 1u);
    EXPECT_EQ(h.Lines[0], c.line) << c.list;
  }
}

// A name may be double-quoted, single-quoted or plain words before a bare address. A missing ">"
// is tolerated, and white space alone gives an empty name and an empty address.
TEST(HeaderBlockTest, ParseMailboxForms) {
  struct Case {
    const char* item;
    const char* name;
    const char* address;
  } cases[] = {
      {"a@b.c", "", "a@b.c"},
      {"<a@b.c>", "", "a@b.c"},
      {"Name <a@b.c>", "Name", "a@b.c"},
      {"\"N, M\" <a@b.c>", "N, M", "a@b.c"},
      {"'N' a@b.c", "N", "a@b.c"},
      {"Name a@b.c", "Name", "a@b.c"},
      {"  ", "", ""},
      {"Name <a@b.c", "Name", "a@b.c"},
  };
  for (const Case& c : cases) {
    Mailbox box = ParseMailbox(c.item);
    EXPECT_EQ(box.displayName, c.name) << c.item;
    EXPECT_EQ(box.address, c.address) << c.item;
  }
}

// A To that is only white space is left out, Reply-To and Cc are emitted, the highest priority
// gives the three priority values shown, and smtpHtml changes the content type to text/html.
TEST(HeaderBlockTest, SubjectsAndOptionalLines) {
  ZoneGuard zone("UTC0");
  TMessageComposer c = GatewayComposer();
  c.HdrSubject = "Invitation";
  c.HdrTo = "  ";
  c.HdrPriority = smtpPriorityHighest;
  c.ConfirmReceipt = true;
  c.XMailer = "qvnmd";
  c.HdrReplyTo = "r@x.com";
  c.HdrCc = "c@x.com";
  c.ContentType = smtpHtml;
  // A time of 0 prints the epoch in UTC0, as the Date line below shows.
  std::vector<std::string> lines = c.BuildHeaderBlock("h", 0);
  std::vector<std::string> expected = {"Reply-To: r@x.com",
                                       "From: sender@example.com",
                                       "Cc: c@x.com",
                                       "Subject: Invitation",
                                       "Sender: sender@example.com",
                                       "Mime-Version: 1.0",
                                       "Content-Type: text/html; charset=\"windows-1251\"",
                                       "Date: Thu, 1 Jan 1970 00:00:00 -0000",
                                       "X-Priority: 1",
                                       "Priority: urgent",
                                       "X-MSMail-Priority: High"};
  // The line at index expected.size() is not checked. The receipt request and X-Mailer follow it,
  // and the ASSERT keeps those indexed reads in range.
  ASSERT_GE(lines.size(), expected.size() + 4);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  EXPECT_EQ(lines[expected.size() + 1], "Disposition-Notification-To: sender@example.com");
  EXPECT_EQ(lines[expected.size() + 2], "X-Mailer: qvnmd");
  // BuildHeaderBlock writes the trimmed value back into HdrTo.
  EXPECT_EQ(c.HdrTo, "");  // trimmed back into the property

  c.HdrSubject = "";
  c.HdrPriority = smtpPriorityNone;
  lines = c.BuildHeaderBlock("h", 0);
  // An empty subject still gives a "Subject: " line, while smtpPriorityNone leaves out X-Priority;
  // rfind at position 0 tests for a prefix.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Subject: "), lines.end());
  for (const std::string& l : lines) EXPECT_NE(l.rfind("X-Priority", 0), 0u) << l;
}

// With SourceCodePage 1252 the subject is converted to the target charset first. The byte 0xE9 has
// no counterpart and becomes '?', so "caf\xE9" turns into plain "caf?", which needs no encoded
// word. It is the third line because From and To come before it.
TEST(HeaderBlockTest, SubjectInAnotherSystemCodePageIsConvertedFirst) {
  TMessageComposer c = GatewayComposer();
  c.SourceCodePage = 1252;
  c.HdrSubject = "caf\xE9";  // e-acute has no windows-1251 letter
  std::vector<std::string> lines = c.BuildHeaderBlock("h", 0);
  EXPECT_EQ(lines[2], "Subject: caf?");
}

}  // namespace
}  // namespace qvn::mime
