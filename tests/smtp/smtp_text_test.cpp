/*
 * Checks the SMTP text helpers against tables of inputs and expected results: reply-code parsing
 * and its protocol range, port range messages, splitting of recipient lists and exception class
 * names. Each failing expectation is tagged with its input text.
 */
#include "smtp/smtp_text.h"

#include <gtest/gtest.h>

#include "net/socket_errors.h"
#include "smtp/smtp_exception.h"

namespace qvn::smtp {
namespace {

// The table shows the parsing rules: leading whitespace is skipped, an optional sign is read,
// digits stop at the first non-digit ("+12x" gives 12), and a '-' right after the digits marks a
// continuation. Text with no digits ("abc", "") gives code 0.
TEST(SmtpTextTest, ParseReplyCode) {
  struct Case {
    const char* line;
    int code;
    bool continuation;
  } cases[] = {{"250 ok", 250, false}, {"250-more", 250, true},   {" 250 ok", 250, false}, {"250", 250, false},
               {"", 0, false},         {"\t\r\n354", 354, false}, {"+12x", 12, false},     {"-5-", -5, true},
               {"abc", 0, false},      {"220-", 220, true}};
  for (const Case& c : cases) {
    ReplyCode r = ParseReplyCode(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.continuation, c.continuation) << c.line;
  }
}

// Only one to three digits fit the protocol, so "0250" does not fit though its value is 250. The
// status drops the sign ("-250" gives 250), stops at 65535 even for a 20-digit number, and every
// zero code ("0 x", "", "0000 x") reports 20600.
TEST(SmtpTextTest, ReplyCodesOutsideTheProtocolAreCappedNeverWrapped) {
  struct Case {
    const char* line;
    bool fits;
    int status;
  } cases[] = {{"250 ok", true, 250},      {"0 x", true, 20600},      {"", true, 20600},
               {"999 x", true, 999},       {"0250 x", false, 250},    {"2500 x", false, 2500},
               {"65535 x", false, 65535},  {"65536 x", false, 65535}, {"-250 x", false, 250},
               {"-65536 x", false, 65535}, {"0000 x", false, 20600},  {"12345678901234567890", false, 65535}};
  for (const Case& c : cases) {
    ReplyCode r = ParseReplyCode(c.line);
    EXPECT_EQ(FitsProtocol(r), c.fits) << c.line;
    EXPECT_EQ(ReplyStatus(r), c.status) << c.line;
  }
}

// Text that is not a plain unsigned number ("smtp", "+25", "") gets no error here. Only numbers
// below 1 or above 65535, including negatives and a 12-digit value, get the message.
TEST(SmtpTextTest, PortsOutOfRange) {
  for (const char* port : {"1", "25", "025", "65535", "smtp", "+25", ""}) EXPECT_EQ(PortRangeError(port), "") << port;
  for (const char* port : {"0", "00", "65536", "70000", "-1", "-25", "123456789012"})
    EXPECT_EQ(PortRangeError(port), "SMTP port " + std::string(port) + " is out of range: a TCP port is 1 to 65535");
}

// Commas and semicolons split entries only outside double quotes, and a backslash inside quotes
// keeps the next quote from closing them. Entries are trimmed of spaces, tabs and line ends, and
// empty entries are dropped.
TEST(SmtpTextTest, AppendRecipients) {
  struct Case {
    const char* list;
    std::vector<std::string> entries;
  } cases[] = {
      {"a@x.com, b@y.com;c@z.com", {"a@x.com", "b@y.com", "c@z.com"}},
      {"\"Petrov, Ivan\" <ivan@x.com>", {"\"Petrov, Ivan\" <ivan@x.com>"}},
      {"a@x.com,,; ;b@y.com;", {"a@x.com", "b@y.com"}},
      {"\"a\\\",b\" <q@x.com>, c@z.com", {"\"a\\\",b\" <q@x.com>", "c@z.com"}},
      {"  \t a@x.com \r\n", {"a@x.com"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    AppendRecipients(c.list, out);
    EXPECT_EQ(out, c.entries) << c.list;
  }
}

// The name is the bare class name with no namespace, for the library's own exceptions as well as
// for std ones.
TEST(SmtpTextTest, ExceptionClassNames) {
  EXPECT_EQ(ExceptionClassName(SmtpException("x")), "SmtpException");
  EXPECT_EQ(ExceptionClassName(net::ESocketException("x")), "ESocketException");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(ExceptionClassName(qvn::Error("x")), "Error");
}

}  // namespace
}  // namespace qvn::smtp
