// The SMTP session machine driven with byte strings, no socket: the wire cases of the client's tests
// (exact bytes sent, outcome codes and texts, trace lines), the STARTTLS point, timeouts, lost
// connections, hostile replies, the steps it reports done and the waits it names.
#include "smtp/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "smtp/gateway_defaults.h"
#include "smtp/smtp_exception.h"

namespace qvn::smtp::test {
namespace {

using Kind = TSmtpSession::EventKind;

// What the driver does next.
struct Act {
  // Each kind maps to one session call in Play: kServer feeds text to Received, kTlsOk and
  // kTlsFail go to TlsDone with text as the line.
  enum Type { kOpen, kMail, kReset, kQuit, kServer, kTlsOk, kTlsFail, kClosed, kTimeout } type;
  std::string text;                   // the server's bytes, or the TLS line
  // from and rcpt are read only for kMail; the defaults match the From and To headers Play puts on
  // the message.
  std::string from = "sender@x.com";  // kMail
  std::vector<std::string> rcpt = {"rcpt@y.com"};
};
Act Open() { return {Act::kOpen, ""}; }
Act Mail(std::vector<std::string> rcpt = {"rcpt@y.com"}, std::string from = "sender@x.com") {
  return {Act::kMail, "", std::move(from), std::move(rcpt)};
}
Act Reset() { return {Act::kReset, ""}; }
Act Quit() { return {Act::kQuit, ""}; }
// A server reply may be split over several S acts, or several replies joined in one, to test how
// the session reassembles lines.
Act S(std::string bytes) { return {Act::kServer, std::move(bytes)}; }
Act TlsOk() { return {Act::kTlsOk, "Secure connection with TLSv1.3, cipher TLS_AES_256_GCM_SHA384"}; }
Act TlsFail(std::string text) { return {Act::kTlsFail, std::move(text)}; }
Act Closed() { return {Act::kClosed, ""}; }
Act Timeout() { return {Act::kTimeout, ""}; }

// Everything a script made the session do.
struct Played {
  // What the session wrote, joined in order, with the data phase's headers replaced as
  // WithoutHeaders does.
  std::string sent;                   // the data phase's header block shown as "{headers}"
  std::vector<std::string> outcomes;  // "<Open|Mail|Quit> <code> <message>"
  std::vector<std::string> display;
  // In the order the session raised them; an empty list means the session never asked the driver
  // to act.
  std::vector<std::string> signals;    // "start TLS", "close", "abort"
  // Only waits with a nonzero timeout, one entry for each change of the wait's serial.
  std::vector<std::string> waits;      // what each new wait was for
  std::vector<std::string> steps;      // the steps done, in order
  std::vector<bool> mailFromAccepted;  // MailFromAccepted at the end of each Mail
};

std::string RequestName(TSmtpRequest r) {
  // Any request other than Open, Mail or Rset prints as "Quit".
  return r == smtpOpen ? "Open" : r == smtpMail ? "Mail" : r == smtpRset ? "Rset" : "Quit";
}

// The header block after DATA stands as "{headers}": its Date and Message-ID change with each letter.
std::string WithoutHeaders(std::string wire) {
  // Only a data phase whose first header is From: is replaced; a wire without one comes back
  // unchanged.
  size_t data = wire.find("DATA\r\nFrom: ");
  if (data == std::string::npos) return wire;
  // start is just past the six bytes of "DATA\r\n". The cut runs through the first CR LF of the
  // blank line after the headers, so "DATA\r\nFrom: a\r\n\r\nline" becomes
  // "DATA\r\n{headers}\r\nline".
  size_t start = data + 6;
  return wire.replace(start, wire.find("\r\n\r\n", start) + 2 - start, "{headers}");
}

struct Case {
  const char* name;
  std::vector<Act> script;
  std::string sent;
  std::vector<std::string> outcomes;
  // Each of these lines must appear somewhere in the display; order and other lines do not matter.
  std::vector<std::string> shown = {};  // trace lines that must be among the display
  TSmtpAuthType auth = smtpAuthNone;
  TSmtpTlsType tls = smtpTlsNone;
  std::vector<std::string> body = {"line"};
};

Played Play(const Case& c) {
  TSmtpSession::Settings settings;
  settings.greetingName = "office pc";
  settings.auth = c.auth;
  settings.tls = c.tls;
  // The AUTH cases send these credentials; the test checks their encoded forms never reach the
  // display.
  settings.username = "user";
  settings.password = "secret";
  TSmtpSession session(settings);
  mime::TMessageComposer message;
  ApplyComposerDefaults(message);
  message.HdrFrom = "sender@x.com";
  message.HdrTo = "rcpt@y.com";
  message.HdrSubject = "Invitation";
  // Past the last line it sets more to false and writes nothing. Otherwise it copies at most
  // maxLen characters and the terminating NUL.
  message.OnGetData = [body = c.body](int lineNum, char* line, int maxLen, bool& more) {
    if (lineNum > int(body.size())) {
      more = false;
      return;
    }
    std::string text = body[size_t(lineNum - 1)].substr(0, size_t(maxLen));
    std::memcpy(line, text.c_str(), text.size() + 1);
  };
  Played run;
  std::string wire;
  // The starting serial, so the first wait the session opens counts as new.
  uint64_t serial = session.CurrentWait().serial;
  // Takes what the session asks for, as a driver would: a data block that left is reported at once.
  auto drain = [&] {
    for (;;) {
      std::string out = session.TakeOutput();
      wire += out;
      for (const TSmtpSession::Event& e : session.TakeEvents()) {
        if (e.kind == Kind::kDisplay) run.display.push_back(e.text);
        if (e.kind == Kind::kStartTls) run.signals.push_back("start TLS");
        if (e.kind == Kind::kClose) run.signals.push_back("close");
        if (e.kind == Kind::kAbort) run.signals.push_back("abort");
        if (e.kind == Kind::kStepDone) run.steps.push_back(e.text);
        if (e.kind == Kind::kDone)
          run.outcomes.push_back(RequestName(e.request) + " " + std::to_string(e.code) + " " + e.text);
        // Sampled at the moment the Mail's outcome arrives, before any later act can change it.
        if (e.kind == Kind::kDone && e.request == smtpMail) run.mailFromAccepted.push_back(session.MailFromAccepted());
      }
      // A new wait is recognised by its serial, not its text. The three data-block waits share one
      // text and are still counted three times.
      if (session.CurrentWait().serial != serial) {
        serial = session.CurrentWait().serial;
        if (session.CurrentWait().ms != 0) run.waits.push_back(session.CurrentWait().what);
      }
      // Repeats only while the session waits for data to be sent and has just produced output.
      // DataSent then releases the next block, as a driver would after writing each block at once.
      if (out.empty() || session.CurrentWait().what != "the message data to be sent") return;
      session.DataSent();
    }
  };
  for (const Act& a : c.script) {
    switch (a.type) {
      case Act::kOpen:
        session.Open();
        break;
      case Act::kMail:
        session.Mail(a.from, a.rcpt, message, "mailhost");
        break;
      case Act::kReset:
        session.Reset();
        break;
      case Act::kQuit:
        session.Quit();
        break;
      case Act::kServer:
        session.Received(a.text);
        break;
      case Act::kTlsOk:
      case Act::kTlsFail:
        session.TlsDone(a.type == Act::kTlsOk, a.text);
        break;
      case Act::kClosed:
        session.Closed();
        break;
      case Act::kTimeout:
        session.TimedOut();
        break;
    }
    // Draining after every act keeps events in the order the session produced them, act by act.
    drain();
  }
  run.sent = WithoutHeaders(wire);
  return run;
}

// Both the Mail cut off after the end of data and the Quit after it carry this text.
const std::string kAfterDot = "connection closed by the server after the message was sent: it may have been delivered";

// The greeting and HELO, answered.
std::vector<Act> Greeted(std::vector<Act> rest) {
  // The greeting and the reply to HELO; with no AUTH and no TLS the session sends HELO, as the
  // expected wires show.
  std::vector<Act> script = {Open(), S("220 hi\r\n"), S("250 ok\r\n")};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}
// Through the 354 after DATA; the data goes out.
std::vector<Act> ToEndOfData(std::vector<Act> rest) {
  // Replies to MAIL FROM, RCPT TO and DATA follow, so the data goes out during the drain after the
  // 354.
  std::vector<Act> script = Greeted({Mail(), S("250 ok\r\n"), S("250 ok\r\n"), S("354 go\r\n")});
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}
// The whole wire of ToEndOfData with the default body {"line"}, ending with the end-of-data line.
const char kToData[] =
    "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\nRCPT TO:<rcpt@y.com>\r\nDATA\r\n{headers}\r\nline\r\n.\r\n";

// A function-local static, so the pointers and iterators the named lookups in the other tests take
// stay valid.
const std::vector<Case>& Cases() {
  // The first case shows data-phase rules through its expected wire. A body line starting with a
  // dot gets a second one, so "." goes out as "..". A bare CR or LF inside a line becomes its own
  // line end, so "bare\rcr and\nlf" goes out as three lines. An embedded lone dot line is doubled,
  // so it cannot end the message early. In "the first error of a request is kept" the outcome code
  // is the last failing reply, 501, while the message keeps the first error's text.
  static const std::vector<Case> cases = {
      {"a full session, replies in pieces and together, dot lines",
       {Open(), S("220-first line\r\n220 second line\r\n"), S("25"), S("0 hello\r\n"), Mail(),
        S(" 250 sender ok\r\n250-rcpt\r\n250-still\r\n250 rcpt ok\r\n"), S("354 go on\r\n"), S("250 queued\r\n"),
        Quit(), S("221 bye\r\n"), Closed()},
       "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\nRCPT "
       "TO:<rcpt@y.com>\r\nDATA\r\n{headers}\r\nHello\r\n..x\r\n..\r\n"
       "bare\r\ncr and\r\nlf\r\na\r\n..\r\nMAIL FROM:<evil@x>\r\n.." +
           std::string(2044, 'd') + "\r\n\xCF\xF0\xE8\xE2\xE5\xF2\r\n.\r\nQUIT\r\n",
       {"Open 0 ", "Mail 0 ", "Quit 0 "},
       {"< 220-first line", "< 220 second line", "> HELO office_pc", "< 250 hello", "<  250 sender ok", "< 250-still",
        "> ..x", "> .", "< 221 bye"},
       smtpAuthNone,
       smtpTlsNone,
       {"Hello", ".x", ".", "bare\rcr and\nlf", "a\r\n.\r\nMAIL FROM:<evil@x>", "." + std::string(2044, 'd'),
        "\xCF\xF0\xE8\xE2\xE5\xF2"}},
      {"EHLO refused: HELO, without AUTH, the refusal kept as the message",
       {Open(), S("220 hi\r\n"), S("502 EHLO not here\r\n"), S("250 ok\r\n")},
       "EHLO office_pc\r\nHELO office_pc\r\n",
       {"Open 0 502 EHLO not here"},
       {},
       smtpAuthLogin},
      {"the first error of a request is kept",
       {Open(), S("220 hi\r\n"), S("502 no EHLO\r\n"), S("501 no HELO either\r\n")},
       "EHLO office_pc\r\nHELO office_pc\r\n",
       {"Open 501 502 no EHLO"},
       {},
       smtpAuthPlain},
      {"greeting refused", {Open(), S("554-busy\r\n554 go away\r\n")}, "", {"Open 554 554 go away"}},
      {"an empty reply line", {Open(), S("220 hi\r\n"), S("\r\n")}, "HELO office_pc\r\n", {"Open 20600 "}},
      {"AUTH LOGIN refused at the user name sends no password",
       {Open(), S("220 hi\r\n"), S("250-mx\r\n250 AUTH LOGIN PLAIN\r\n"), S("334 VXNlcm5hbWU6\r\n"),
        S("535 bad user\r\n")},
       "EHLO office_pc\r\nAUTH LOGIN\r\ndXNlcg==\r\n",
       {"Open 535 535 bad user"},
       {},
       smtpAuthLogin},
      {"AUTH PLAIN, masked in the trace",
       {Open(), S("220 hi\r\n"), S("250 mx\r\n"), S("235 welcome\r\n")},
       "EHLO office_pc\r\nAUTH PLAIN dXNlcgB1c2VyAHNlY3JldA==\r\n",
       {"Open 0 "},
       {"> AUTH PLAIN ****"},
       smtpAuthPlain},
      {"AUTH LOGIN, the password masked in the trace",
       {Open(), S("220 hi\r\n"), S("250 mx\r\n"), S("334 x\r\n"), S("334 y\r\n"), S("235 ok\r\n")},
       "EHLO office_pc\r\nAUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\n",
       {"Open 0 "},
       {"> dXNlcg==", "> ****"},
       smtpAuthLogin},
      {"a refused recipient, then DATA refused, then QUIT answered 500",
       Greeted({Mail({"rcpt@y.com", "second@y.com"}), S("250 ok\r\n"), S("250 ok\r\n"), S("550 no such user\r\n"),
                Mail({"\"Name, Other\" <only@y.com>"}), S("250 ok\r\n"), S("251 forwarded\r\n"),
                S("554 no data for you\r\n"), Quit(), S("500 what\r\n"), Closed()}),
       "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\nRCPT TO:<rcpt@y.com>\r\nRCPT TO:<second@y.com>\r\n"
       "MAIL FROM:<sender@x.com>\r\nRCPT TO:<only@y.com>\r\nDATA\r\nQUIT\r\n",
       {"Open 0 ", "Mail 550 550 no such user", "Mail 554 554 no data for you", "Quit 0 554 no data for you"}},
      {"line breaks in addresses never reach the server",
       Greeted({Mail({"victim@y.com\r\nDATA"}), S("250 ok\r\n"), Mail({"rcpt@y.com"}, "s@x.com\nRCPT")}),
       "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\n",
       {"Open 0 ", "Mail 500 500 Internal client error SmtpException: \"SMTP command contains a line break\"",
        "Mail 500 500 Internal client error SmtpException: \"SMTP command contains a line break\""}},
      {"no recipient, the null sender",
       Greeted({Mail({}, ""), S("250 ok\r\n")}),
       "HELO office_pc\r\nMAIL FROM:<>\r\n",
       {"Open 0 ", "Mail 500 500 Internal client error SmtpException: \"RcptName list is empty\""}},
      {"closed after the end of data",
       ToEndOfData({Closed(), Quit()}),
       kToData,
       {"Open 0 ", "Mail 10004 " + kAfterDot, "Quit 0 " + kAfterDot}},
      {"closed at RCPT TO",
       Greeted({Mail(), S("250 ok\r\n"), Closed()}),
       "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\nRCPT TO:<rcpt@y.com>\r\n",
       {"Open 0 ", "Mail 10004 connection closed by the server"}},
      {"a silent server: the greeting times out",
       {Open(), Timeout()},
       "",
       {"Open 10060 10060 Connection timed out waiting for the server's greeting"},
       {"! 10060 Connection timed out waiting for the server's greeting"}},
      {"the end of data times out; QUIT has nothing to say",
       ToEndOfData({Timeout(), Quit()}),
       kToData,
       {"Open 0 ", "Mail 10060 10060 Connection timed out waiting for the reply to the end of data",
        "Quit 0 10060 Connection timed out waiting for the reply to the end of data"}},
      {"a server that never closes after QUIT",
       Greeted({Quit(), S("221 bye\r\n"), Timeout()}),
       "HELO office_pc\r\nQUIT\r\n",
       {"Open 0 ", "Quit 0 10060 Connection timed out waiting for the server to close the connection after QUIT"}},
      {"implicit TLS: the handshake fails",
       {Open(), TlsFail("SSL Handshake failed")},
       "",
       {"Open 500 SSL Handshake failed"},
       {"! Starting SSL handshake", "SSL Handshake failed"},
       smtpAuthNone,
       smtpTlsImplicit},
      {"implicit TLS: the handshake times out",
       {Open(), Timeout()},
       "",
       {"Open 10060 10060 Connection timed out waiting for the TLS handshake"},
       {},
       smtpAuthNone,
       smtpTlsImplicit},
      {"implicit TLS: greeting after the handshake; the session ends TLS after QUIT",
       {Open(), TlsOk(), S("220 hi\r\n"), S("250 ok\r\n"), Quit(), S("221 bye\r\n"), Closed()},
       "HELO office_pc\r\nQUIT\r\n",
       {"Open 0 ", "Quit 0 "},
       {"! Starting SSL handshake", "Secure connection with TLSv1.3, cipher TLS_AES_256_GCM_SHA384", "< 220 hi"},
       smtpAuthNone,
       smtpTlsImplicit},
      {"STARTTLS: EHLO again over TLS, AUTH only after it",
       {Open(), S("220 hi\r\n"), S("250-hi\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n"), S("220 go ahead\r\n"), TlsOk(),
        S("250-hi\r\n250 AUTH LOGIN\r\n"), S("334 x\r\n"), S("334 y\r\n"), S("235 ok\r\n")},
       "EHLO office_pc\r\nSTARTTLS\r\nEHLO office_pc\r\nAUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\n",
       {"Open 0 "},
       {"< 220 go ahead", "! Starting SSL handshake"},
       smtpAuthLogin,
       smtpTlsStartTls},
      {"STARTTLS required, EHLO refused: no HELO",
       {Open(), S("220 hi\r\n"), S("500 5.5.1 unknown command\r\n")},
       "EHLO office_pc\r\n",
       {"Open 500 500 5.5.1 unknown command"},
       {},
       smtpAuthLogin,
       smtpTlsStartTls},
      {"STARTTLS required, not offered",
       {Open(), S("220 hi\r\n"), S("250-hi\r\n250-STARTTLSX\r\n250 AUTH LOGIN PLAIN\r\n")},
       "EHLO office_pc\r\n",
       {"Open 500 500 STARTTLS not offered by the server"},
       {"! 500 STARTTLS not offered by the server"},
       smtpAuthLogin,
       smtpTlsStartTls},
      {"STARTTLS required, refused",
       {Open(), S("220 hi\r\n"), S("250-hi\r\n250-starttls\r\n250 AUTH LOGIN\r\n"),
        S("454 4.7.0 TLS not available\r\n")},
       "EHLO office_pc\r\nSTARTTLS\r\n",
       {"Open 454 454 4.7.0 TLS not available"},
       {},
       smtpAuthNone,
       smtpTlsStartTls},
      {"STARTTLS: a reply forged before the handshake aborts",
       {Open(), S("220 hi\r\n"), S("250-hi\r\n250 STARTTLS\r\n"), S("220 go ahead\r\n250 2.7.0 forged\r\n")},
       "EHLO office_pc\r\nSTARTTLS\r\n",
       {"Open 500 500 Data after the STARTTLS reply: connection aborted"},
       {"! 500 Data after the STARTTLS reply: connection aborted"},
       smtpAuthLogin,
       smtpTlsStartTls},
      {"an overlong reply line",
       {Open(), S("220 hi\r\n"), S("250-" + std::string(5000, 'x') + "\r\n")},
       "HELO office_pc\r\n",
       {"Open 500 500 Reply line too long"},
       {"! 500 Reply line too long"}},
      {"a reply beyond 1000 lines",
       {Open(), S("220 hi\r\n"), S([] {
          // 1001 continuation lines, one past the 1000-line limit, so the reply to HELO fails as
          // too long.
          std::string flood;
          for (int i = 0; i < 1001; ++i) flood += "250-more\r\n";
          return flood;
        }())},
       "HELO office_pc\r\n",
       {"Open 500 500 Reply too long"}},
      {"reply codes that cannot be SMTP codes fail, capped",
       Greeted({Mail(), S("250 ok\r\n"), S("99999999999999999999 fine\r\n"), Mail(), S("2500 fine\r\n")}),
       "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\nRCPT TO:<rcpt@y.com>\r\nMAIL FROM:<sender@x.com>\r\n",
       {"Open 0 ", "Mail 65535 99999999999999999999 fine", "Mail 2500 2500 fine"}},
      {"a refused recipient: RSET, then the next letter on the same connection",
       Greeted({Mail(), S("250 ok\r\n"), S("550 5.1.1 no user\r\n"), Reset(), S("250 2.0.0 reset\r\n"), Mail(),
                S("250 ok\r\n"), S("250 ok\r\n"), S("354 go\r\n"), S("250 queued\r\n"), Quit(), S("221 bye\r\n"),
                Closed()}),
       "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\nRCPT TO:<rcpt@y.com>\r\nRSET\r\nMAIL "
       "FROM:<sender@x.com>\r\nRCPT TO:<rcpt@y.com>\r\nDATA\r\n{headers}\r\nline\r\n.\r\nQUIT\r\n",
       {"Open 0 ", "Mail 550 550 5.1.1 no user", "Rset 0 ", "Mail 0 ", "Quit 0 "},
       {"> RSET", "< 250 2.0.0 reset"}},
      {"RSET refused",
       Greeted({Reset(), S("502 5.5.1 not here\r\n")}),
       "HELO office_pc\r\nRSET\r\n",
       {"Open 0 ", "Rset 502 502 5.5.1 not here"}},
      {"the connection closed before the reply to RSET",
       Greeted({Reset(), Closed()}),
       "HELO office_pc\r\nRSET\r\n",
       {"Open 0 ", "Rset 10004 connection closed by the server"}},
      {"RSET without a connection",
       {Reset()},
       "",
       {"Rset 500 500 Internal client error SmtpException: \"SMTP component not connected\""}},
      {"421 to MAIL FROM on a connection the server is closing",
       Greeted({Mail(), S("421 4.3.2 closing\r\n"), Closed()}),
       "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\n",
       {"Open 0 ", "Mail 421 421 4.3.2 closing"}},
  };
  return cases;
}

// Each Case runs through the same checks as one parameter.
class SessionTest : public ::testing::TestWithParam<Case> {};

TEST_P(SessionTest, BytesOutcomesAndTrace) {
  const Case& c = GetParam();
  const Played run = Play(c);
  EXPECT_EQ(run.sent, c.sent);
  EXPECT_EQ(run.outcomes, c.outcomes);
  // Membership only: a shown line may appear anywhere in the display, among others.
  for (const std::string& line : c.shown)
    EXPECT_NE(std::find(run.display.begin(), run.display.end(), line), run.display.end()) << line;
  // The password and the AUTH PLAIN token never reach the trace.
  for (const std::string& line : run.display) {
    // The encoded password as sent in the AUTH LOGIN cases, and the start of the AUTH PLAIN token,
    // must be masked in every display line, as "> ****" shows.
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
    EXPECT_EQ(line.find("dXNlcgB1"), std::string::npos) << line;
  }
}

// Cases are named by index because their names contain spaces and punctuation, which gtest does
// not accept in parameter names.
INSTANTIATE_TEST_SUITE_P(Wire, SessionTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

TEST(SessionSignalsTest, TlsCloseAndAbortComeWhenTheDriverMustAct) {
  struct Expect {
    const Case* c;
    std::vector<std::string> signals;
  };
  const std::vector<Case>& cases = Cases();
  // The name must match a case exactly; the result of find_if is dereferenced without a check.
  auto named = [&](const char* name) {
    return &*std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return std::string(c.name) == name; });
  };
  // For example, a failed implicit handshake signals "start TLS" and then "abort", while a missing
  // STARTTLS offer fails Open with no signal at all.
  for (const Expect& e : std::vector<Expect>{
           {named("greeting refused"), {"close"}},
           {named("implicit TLS: the handshake fails"), {"start TLS", "abort"}},
           {named("implicit TLS: greeting after the handshake; the session ends TLS after QUIT"),
            {"start TLS", "close"}},
           {named("STARTTLS: EHLO again over TLS, AUTH only after it"), {"start TLS"}},
           {named("STARTTLS: a reply forged before the handshake aborts"), {"abort"}},
           {named("STARTTLS required, not offered"), {}},
           {named("a silent server: the greeting times out"), {"abort"}},
           {named("an overlong reply line"), {"abort"}},
           {named("a full session, replies in pieces and together, dot lines"), {}},
       }) {
    // Each Play builds a new session, so the case is replayed from the start, independent of the
    // parametrised run.
    EXPECT_EQ(Play(*e.c).signals, e.signals) << e.c->name;
  }
}

TEST(SessionStepsTest, EachStepThatSucceedsIsReported) {
  const std::vector<Case>& cases = Cases();
  auto steps = [&](const char* name) {
    auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return std::string(c.name) == name; });
    return Play(*c).steps;
  };
  using Lines = std::vector<std::string>;
  // Only replies that succeed become steps. A refused EHLO, a refused recipient or a refused DATA
  // adds nothing.
  EXPECT_EQ(steps("a full session, replies in pieces and together, dot lines"),
            (Lines{"greeting", "HELO", "MAIL FROM", "RCPT TO", "DATA", "end of data", "QUIT"}));
  EXPECT_EQ(steps("STARTTLS: EHLO again over TLS, AUTH only after it"),
            (Lines{"greeting", "EHLO", "STARTTLS", "TLS", "EHLO", "AUTH"}));
  EXPECT_EQ(steps("EHLO refused: HELO, without AUTH, the refusal kept as the message"), (Lines{"greeting", "HELO"}));
  // The 251 to the second RCPT TO counts as success, while the 554 to DATA that follows adds no
  // step.
  EXPECT_EQ(steps("a refused recipient, then DATA refused, then QUIT answered 500"),
            (Lines{"greeting", "HELO", "MAIL FROM", "RCPT TO", "MAIL FROM", "RCPT TO"}));
  EXPECT_EQ(steps("implicit TLS: greeting after the handshake; the session ends TLS after QUIT"),
            (Lines{"TLS", "greeting", "HELO", "QUIT"}));
  EXPECT_EQ(steps("a refused recipient: RSET, then the next letter on the same connection"),
            (Lines{"greeting", "HELO", "MAIL FROM", "RSET", "MAIL FROM", "RCPT TO", "DATA", "end of data", "QUIT"}));
}

// Until the server accepts MAIL FROM it has not begun the letter, which can then go out elsewhere.
TEST(SessionMailFromTest, AcceptedOnlyOnceTheServerTookMailFrom) {
  const std::vector<Case>& cases = Cases();
  auto accepted = [&](const char* name) {
    auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return std::string(c.name) == name; });
    return Play(*c).mailFromAccepted;
  };
  using Flags = std::vector<bool>;
  // Both Mails had MAIL FROM accepted, though the first then failed at RCPT TO.
  EXPECT_EQ(accepted("a refused recipient: RSET, then the next letter on the same connection"), (Flags{true, true}));
  EXPECT_EQ(accepted("421 to MAIL FROM on a connection the server is closing"), (Flags{false}));
  // The first Mail's MAIL FROM got 250. The second got "2500 fine", which is no reply code, so it
  // was never accepted.
  EXPECT_EQ(accepted("reply codes that cannot be SMTP codes fail, capped"), (Flags{true, false}));
  // MAIL FROM is sent but the connection closes before any reply, so the server never took it.
  Case closed{"", Greeted({Mail(), Closed()}), "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\n", {}};
  EXPECT_EQ(Play(closed).mailFromAccepted, (Flags{false}));
  // A second Play of the same case: the outcomes come from a fresh session.
  EXPECT_EQ(Play(closed).outcomes, (std::vector<std::string>{"Open 0 ", "Mail 10004 connection closed by the server"}));
}

TEST(SessionWaitsTest, EachWaitIsNamedWithItsTimeout) {
  Case c{"", ToEndOfData({S("250 ok\r\n"), Quit(), S("221 bye\r\n"), Closed()}), kToData, {}};
  // 400 lines of 100 characters each.
  c.body = std::vector<std::string>(400, std::string(100, 'x'));  // about 40 KB: three blocks
  const Played run = Play(c);
  // One entry per wait, in order; the data phase opens three waits, one per block released.
  EXPECT_EQ(run.waits, (std::vector<std::string>{"the server's greeting", "the reply to HELO", "the reply to MAIL FROM",
                                                 "the reply to RCPT TO", "the reply to DATA",
                                                 "the message data to be sent", "the message data to be sent",
                                                 "the message data to be sent", "the reply to the end of data",
                                                 "the server to close the connection after QUIT"}));
  EXPECT_EQ(run.outcomes, (std::vector<std::string>{"Open 0 ", "Mail 0 ", "Quit 0 "}));

  TSmtpSession::Settings settings;
  settings.timeouts.connectMs = 1234;
  TSmtpSession session(settings);
  // No request is running yet, so there is no timeout.
  EXPECT_EQ(session.CurrentWait().ms, 0u);
  session.Open();
  // The first wait after Open takes the connect timeout, not the command timeout.
  EXPECT_EQ(session.CurrentWait().ms, 1234u);
  // RSET waits as long as the other commands do.
  TSmtpSession::Settings greeted;
  greeted.timeouts.commandMs = 4321;
  TSmtpSession reset(greeted);
  reset.Open();
  // The greeting and the HELO reply arrive in one chunk, which completes Open.
  reset.Received("220 hi\r\n250 ok\r\n");
  reset.Reset();
  EXPECT_EQ(reset.CurrentWait().ms, 4321u);
  EXPECT_EQ(reset.CurrentWait().what, "the reply to RSET");
  // session is still waiting for its greeting, so a second request throws instead of queueing.
  try {
    session.Quit();
    FAIL() << "a second request while Open runs";
  } catch (const SmtpException& e) {
    EXPECT_STREQ(e.what(), "SMTP component not ready");
  }
}

// A driver may send the end-of-data line together with the message's last block, never with an earlier one.
TEST(SessionDataTest, OnlyTheLastBlockIsMarkedLast) {
  // Each size runs on a fresh session and message.
  for (const size_t lines : {size_t(1), size_t(400)}) {  // one block; about 40 KB in three blocks
    SCOPED_TRACE(lines);
    TSmtpSession session(TSmtpSession::Settings{});
    mime::TMessageComposer message;
    ApplyComposerDefaults(message);
    message.HdrFrom = "sender@x.com";
    message.HdrTo = "rcpt@y.com";
    message.OnGetData = [lines](int lineNum, char* line, int, bool& more) {
      more = lineNum <= int(lines);
      if (more) std::strcpy(line, std::string(100, '#').c_str());
    };
    session.Open();
    session.Received("220 hi\r\n250 ok\r\n");
    session.Mail("sender@x.com", {"rcpt@y.com"}, message, "mailhost");
    // The replies to MAIL FROM, RCPT TO and DATA arrive in one chunk, so the first data block is
    // already in the output taken next.
    session.Received("250 ok\r\n250 ok\r\n354 go\r\n");
    std::string data = session.TakeOutput();
    // Keeps only what follows the DATA line; the headers stay, but only '#' is counted below.
    data.erase(0, data.find("DATA\r\n") + 6);
    std::vector<bool> last = {session.LastDataBlockTaken()};
    for (;;) {
      session.DataSent();
      std::string out = session.TakeOutput();
      // The end-of-data line comes alone, after the last block has been reported sent.
      if (out == ".\r\n") break;
      ASSERT_FALSE(out.empty());
      data += out;
      last.push_back(session.LastDataBlockTaken());
    }
    EXPECT_FALSE(session.LastDataBlockTaken());  // the end of data is out: nothing more to mark
    EXPECT_EQ(last, lines == 1 ? std::vector<bool>{true} : (std::vector<bool>{false, false, true}));
    // Each body character arrives once: 100 per line, none lost or repeated across the blocks.
    EXPECT_EQ(std::count(data.begin(), data.end(), '#'), std::ptrdiff_t(lines * 100));
  }
}

}  // namespace
}  // namespace qvn::smtp::test
