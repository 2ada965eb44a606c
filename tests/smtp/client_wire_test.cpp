// The client against a scripted peer: exact bytes on the wire, reply assembly, failure codes and texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "mime/encoders.h"
#include "net/tls_context.h"
#include "request_runner.h"
#include "scripted_peer.h"
#include "smtp/gateway_defaults.h"
#include "support/free_port.h"

namespace qvn::smtp::test {
namespace {

using Peer = ScriptedPeer;

// Each test builds its clients through MakeClient. They share the fixture's TLS context, which is
// destroyed only after the clients made in the test body.
class ClientWireTest : public ::testing::Test {
 protected:
  // A client configured as the gateway does, aimed at `peer`.
  std::unique_ptr<TSslSmtpCli> MakeClient(const Peer& peer) {
    // Gateway defaults are applied first. Then come the values the transcripts check: the peer's
    // port, the sign-on name, the three headers, the envelope sender and one recipient.
    auto client = std::make_unique<TSslSmtpCli>();
    ApplyGatewayDefaults(*client, tls_);
    client->Host = "127.0.0.1";
    client->Port = peer.PortText();
    // The name holds a space; every expected HELO or EHLO line shows it as office_pc.
    client->SignOn = "office pc";
    client->Message.HdrFrom = "sender@x.com";
    client->Message.HdrTo = "rcpt@y.com";
    client->Message.HdrSubject = "Invitation";
    client->FromName = "sender@x.com";
    client->AddRecipients("rcpt@y.com", "", "");
    return client;
  }

  // Only a whole display line matches, not a part of one.
  static bool Shows(const std::vector<std::string>& display, const std::string& line) {
    return std::find(display.begin(), display.end(), line) != display.end();
  }

  net::TTlsContext tls_;  // the clients' TLS context; outlives the clients of the test body
};

// The body lines a letter hands out, one per OnGetData call.
void SetBody(TSslSmtpCli& client, std::vector<std::string> lines) {
  // The lambda copies `lines`, so the body stays valid after the caller's vector is gone. lineNum
  // counts from 1, and the first number past the last line sets more to false.
  client.Message.OnGetData = [lines](int lineNum, char* msgLine, int maxLen, bool& more) {
    if (lineNum > int(lines.size())) {
      more = false;
      return;
    }
    // A line longer than maxLen is cut. The copy includes the terminating NUL, so it takes at most
    // maxLen + 1 bytes of msgLine.
    std::string text = lines[size_t(lineNum - 1)].substr(0, size_t(maxLen));
    std::memcpy(msgLine, text.c_str(), text.size() + 1);
  };
}

// The part of a transcript after the header block: the body lines up to the end-of-data line.
std::string BodyOf(const std::string& wire) {
  // The search starts at DATA, so the first empty line found after it is the end of the header
  // block.
  size_t data = wire.find("DATA\r\n");
  size_t start = wire.find("\r\n\r\n", data) + 4;
  // Searching from start - 2 lets the end line's leading CR LF be the header block's own. For
  // "...\r\n\r\n.\r\n" the result is ""; for "...\r\n\r\nb\r\n.\r\n" it is "b\r\n".
  size_t end = wire.find("\r\n.\r\n", start - 2);
  return wire.substr(start, end + 2 - start);
}

// The peer splits "250 hello" over two sends with a pause between them, and it packs MAIL FROM's
// reply together with the multi-line RCPT reply in one send. The client must join lines across
// reads and keep the surplus bytes for the next command's reply.
TEST_F(ClientWireTest, FullSessionRepliesInPiecesAndDotLines) {
  Peer peer({Peer::Send("220-first line\r\n220 second line\r\n"), Peer::ReadLine(), Peer::Send("25"), Peer::Pause(),
             Peer::Send("0 hello\r\n"), Peer::ReadLine(),
             // two replies in one read: MAIL FROM's, then RCPT TO's once that command is out
             Peer::Send(" 250 sender ok\r\n250-rcpt\r\n250-still\r\n250 rcpt ok\r\n"), Peer::ReadLine(),
             Peer::ReadLine(), Peer::Send("354 go on\r\n"), Peer::ReadData(), Peer::Send("250 queued\r\n"),
             Peer::ReadLine(), Peer::Send("221 bye\r\n"), Peer::Close()});
  auto client = MakeClient(peer);
  // A dot followed by 2044 characters; on the wire it gains one more leading dot and is still
  // expected whole.
  std::string longDot = "." + std::string(2044, 'd');
  // The cases cover lines starting with a dot, a lone dot, a bare CR and a bare LF, an embedded
  // end-of-data sequence followed by a forged command, the long dot line, and a Windows-1251 line.
  SetBody(*client, {"Hello", ".x", ".", "bare\rcr and\nlf", "a\r\n.\r\nMAIL FROM:<evil@x>", longDot,
                    "\xCF\xF0\xE8\xE2\xE5\xF2"});
  RequestRunner run(*client);
  EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 0, ""}));
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(run.Mail(), (Outcome{smtpMail, 0, ""}));
  EXPECT_EQ(run.Quit(), (Outcome{smtpQuit, 0, ""}));
  EXPECT_FALSE(client->Connected());

  std::string wire = peer.Received();
  // Without AUTH the client greets with HELO. The headers follow in a fixed order, with Sender,
  // Mime-Version and the charset added, and Date comes next.
  ASSERT_EQ(wire.rfind("HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\nRCPT TO:<rcpt@y.com>\r\nDATA\r\nFrom: "
                       "sender@x.com\r\nTo: rcpt@y.com\r\nSubject: Invitation\r\nSender: sender@x.com\r\n"
                       "Mime-Version: 1.0\r\nContent-Type: text/plain; charset=\"windows-1251\"\r\nDate: ",
                       0),
            0u)
      << wire;
  // Leading dots are doubled, and bare CR and bare LF each become a line break. So "a\r\n.\r\nMAIL
  // FROM..." arrives as three data lines, one of them "..", and can neither end the data nor issue
  // a command.
  EXPECT_EQ(BodyOf(wire), "Hello\r\n..x\r\n..\r\nbare\r\ncr and\r\nlf\r\na\r\n..\r\nMAIL FROM:<evil@x>\r\n." + longDot +
                              "\r\n\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
  // The last 11 bytes are the end-of-data line followed by QUIT.
  EXPECT_EQ(wire.substr(wire.size() - 11), "\r\n.\r\nQUIT\r\n");
  // A CR or LF sent alone would make the two counts differ.
  EXPECT_EQ(std::count(wire.begin(), wire.end(), '\n'), std::count(wire.begin(), wire.end(), '\r'));

  // Incoming lines are shown with "< " and outgoing ones with "> ". Each line of a multi-line
  // reply appears separately, the reply with a leading space keeps it, and body lines are shown
  // after dot-stuffing.
  for (const char* line : {"< 220-first line", "< 220 second line", "> HELO office_pc", "< 250 hello",
                           "<  250 sender ok", "< 250-still", "> ..x", "> .", "< 221 bye"})
    EXPECT_TRUE(Shows(run.display, line)) << line;
}

// No OnGetData is set, so the data is only the header block, the empty line and the end line.
TEST_F(ClientWireTest, EmptyBodyStillSendsHeaderBlockAndEnd) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
             Peer::Send("250 ok\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
             Peer::Send("354 go\r\n"), Peer::ReadData(), Peer::Send("250 ok\r\n"), Peer::Close()});
  auto client = MakeClient(peer);
  // The CR LF pairs inside the display name are folded into one continuation line, as the expected
  // "\r\n Bcc" shows, so no Bcc header line of its own is formed.
  client->Message.HdrTo = "\"x\r\n\r\nBcc: evil@x\" <rcpt@y.com>";  // a display name trying to add a header
  RequestRunner run(*client);
  EXPECT_EQ(run.Open().errorCode, 0);
  EXPECT_EQ(run.Mail().errorCode, 0);
  std::string wire = peer.Received();
  EXPECT_NE(wire.find(">\r\n\r\n.\r\n"), std::string::npos) << wire;  // Message-ID, empty line, end
  EXPECT_NE(wire.find("\r\nTo: \"x\r\n Bcc: evil@x\" <rcpt@y.com>\r\nSubject: "), std::string::npos) << wire;
}

// EHLO is tried because AUTH is requested. On 502 the client falls back to HELO, skips AUTH
// because the server is not ESMTP, and Open ends with code 0 while keeping the 502 text.
TEST_F(ClientWireTest, EhloRefusedFallsBackToHeloWithoutAuth) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("502 EHLO not here\r\n"), Peer::ReadLine(),
             Peer::Send("250 ok\r\n"), Peer::Close()});
  auto client = MakeClient(peer);
  client->AuthType = smtpAuthLogin;
  client->Username = "u";
  client->Password = "p";
  RequestRunner run(*client);
  EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 0, "502 EHLO not here"}));
  EXPECT_FALSE(client->ESmtpSupported());
  EXPECT_EQ(peer.Received(), "EHLO office_pc\r\nHELO office_pc\r\n");
}

// HELO fails as well. The code is that of the last failure (501), while the text stays the first
// one (502).
TEST_F(ClientWireTest, FirstErrorOfARequestIsKept) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("502 no EHLO\r\n"), Peer::ReadLine(),
             Peer::Send("501 no HELO either\r\n"), Peer::Close()});
  auto client = MakeClient(peer);
  client->AuthType = smtpAuthPlain;
  RequestRunner run(*client);
  EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 501, "502 no EHLO"}));
}

TEST_F(ClientWireTest, GreetingRefusedAndEmptyReplyLine) {
  {
    // A refusal at the greeting ends Open with its last reply line and disconnects before anything
    // is sent.
    Peer peer({Peer::Send("554-busy\r\n554 go away\r\n"), Peer::WaitClose()});
    auto client = MakeClient(peer);
    RequestRunner run(*client);
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 554, "554 go away"}));
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(peer.Received(), "");
  }
  {
    // An empty reply line ends Open with code 20600 and no text; StatusCode reports the same code.
    Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("\r\n"), Peer::Close()});
    auto client = MakeClient(peer);
    RequestRunner run(*client);
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 20600, ""}));
    EXPECT_EQ(client->StatusCode(), 20600);
  }
}

// The 535 comes after the user name, so the password is never written.
TEST_F(ClientWireTest, AuthLoginRefusedAtUserNameSendsNoPassword) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250-mx\r\n250 AUTH LOGIN PLAIN\r\n"),
             Peer::ReadLine(), Peer::Send("334 VXNlcm5hbWU6\r\n"), Peer::ReadLine(), Peer::Send("535 bad user\r\n"),
             Peer::WaitClose()});
  auto client = MakeClient(peer);
  client->AuthType = smtpAuthLogin;
  client->Username = "user";
  client->Password = "secret";
  {
    RequestRunner run(*client);
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 535, "535 bad user"}));
    EXPECT_TRUE(client->ESmtpSupported());
  }
  // Destroying the client ends the connection that the peer's final WaitClose step waits for; only
  // then is the transcript read.
  client.reset();
  EXPECT_EQ(peer.Received(), "EHLO office_pc\r\nAUTH LOGIN\r\ndXNlcg==\r\n");
}

// Credentials are masked on the display only. AUTH PLAIN sends them in one line shown as "AUTH
// PLAIN ****". With AUTH LOGIN the user name's line stays visible and only the password's line is
// masked.
TEST_F(ClientWireTest, AuthSecretsNeverReachTheDisplay) {
  {
    Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 mx\r\n"), Peer::ReadLine(),
               Peer::Send("235 welcome\r\n"), Peer::Close()});
    auto client = MakeClient(peer);
    client->AuthType = smtpAuthPlain;
    client->Username = "user";
    client->Password = "secret";
    client->FromName = "";  // the gateway sets it only per letter, after Open
    RequestRunner run(*client);
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 0, ""}));
    // The encoded PLAIN credentials follow the command on the same line, with no 334 exchange.
    EXPECT_EQ(peer.Received(), "EHLO office_pc\r\nAUTH PLAIN dXNlcgB1c2VyAHNlY3JldA==\r\n");
    EXPECT_TRUE(Shows(run.display, "> AUTH PLAIN ****"));
    for (const std::string& line : run.display) EXPECT_EQ(line.find("dXNlcgB1"), std::string::npos) << line;
  }
  {
    Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 mx\r\n"), Peer::ReadLine(),
               Peer::Send("334 x\r\n"), Peer::ReadLine(), Peer::Send("334 y\r\n"), Peer::ReadLine(),
               Peer::Send("235 ok\r\n"), Peer::Close()});
    auto client = MakeClient(peer);
    client->AuthType = smtpAuthLogin;
    client->Username = "user";
    client->Password = "secret";
    RequestRunner run(*client);
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 0, ""}));
    EXPECT_EQ(peer.Received(), "EHLO office_pc\r\nAUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\n");
    // The user name's line is shown as sent; the password's line is replaced by ****.
    EXPECT_TRUE(Shows(run.display, "> dXNlcg=="));
    EXPECT_TRUE(Shows(run.display, "> ****"));
    for (const std::string& line : run.display) EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
  }
}

// A refused recipient ends Mail with 550, and DATA is not sent. The session still serves a second
// Mail, where 251 counts as accepted and DATA's 554 ends the request. A 500 to QUIT still lets
// Quit end with code 0.
TEST_F(ClientWireTest, RefusedRecipientThenDataRefusedThenQuitAnswered500) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"),
             // first Mail: second recipient refused
             Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
             Peer::Send("550 no such user\r\n"),
             // second Mail on the same session: DATA refused
             Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(), Peer::Send("251 forwarded\r\n"),
             Peer::ReadLine(), Peer::Send("554 no data for you\r\n"),
             // QUIT answered 500, then the server closes
             Peer::ReadLine(), Peer::Send("500 what\r\n"), Peer::Close()});
  auto client = MakeClient(peer);
  // Two recipients, so RCPT TO is sent twice and the second one is refused.
  client->AddRecipients("second@y.com", "", "");
  RequestRunner run(*client);
  EXPECT_EQ(run.Open().errorCode, 0);
  EXPECT_EQ(run.Mail(), (Outcome{smtpMail, 550, "550 no such user"}));
  client->RcptName = {"\"Name, Other\" <only@y.com>"};
  EXPECT_EQ(run.Mail(), (Outcome{smtpMail, 554, "554 no data for you"}));
  Outcome quit = run.Quit();
  EXPECT_EQ(quit.rqType, smtpQuit);
  EXPECT_EQ(quit.errorCode, 0);
  EXPECT_EQ(peer.Received(),
            "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\nRCPT TO:<rcpt@y.com>\r\nRCPT TO:<second@y.com>\r\n"
            "MAIL FROM:<sender@x.com>\r\nRCPT TO:<only@y.com>\r\nDATA\r\nQUIT\r\n");
}

// A CR or LF in a recipient or in the sender fails Mail with 500 before that command is written.
// Only the first MAIL FROM, which is valid, reaches the peer.
TEST_F(ClientWireTest, LineBreaksInAddressesNeverReachTheServer) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
             Peer::Send("250 ok\r\n"), Peer::WaitClose()});
  auto client = MakeClient(peer);
  RequestRunner run(*client);
  EXPECT_EQ(run.Open().errorCode, 0);
  // The first MAIL FROM has already gone out; RCPT TO is refused on the client side.
  client->RcptName = {"victim@y.com\r\nDATA"};
  EXPECT_EQ(run.Mail(), (Outcome{smtpMail, 500,
                                 "500 Internal client error SmtpException: \"SMTP command contains a line break\""}));
  // This time MAIL FROM itself is refused, so nothing is written.
  client->FromName = "s@x.com\nRCPT";
  EXPECT_EQ(run.Mail().errorCode, 500);
  client.reset();
  EXPECT_EQ(peer.Received(), "HELO office_pc\r\nMAIL FROM:<sender@x.com>\r\n");
}

// An empty FromName gives the null sender "<>". An empty recipient list fails Mail with an
// internal error, after MAIL FROM has been sent and answered.
TEST_F(ClientWireTest, EmptyRecipientListAndNullSender) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
             Peer::Send("250 ok\r\n"), Peer::WaitClose()});
  auto client = MakeClient(peer);
  client->RcptName.clear();
  client->FromName = "";
  RequestRunner run(*client);
  EXPECT_EQ(run.Open().errorCode, 0);
  EXPECT_EQ(run.Mail(),
            (Outcome{smtpMail, 500, "500 Internal client error SmtpException: \"RcptName list is empty\""}));
  client.reset();
  EXPECT_EQ(peer.Received(), "HELO office_pc\r\nMAIL FROM:<>\r\n");
}

// A connection that ends while a reply is awaited is never a failure without a reason; after the
// final "." the reason says the letter may have gone out, whether the server closed or reset it.
TEST_F(ClientWireTest, ConnectionDroppedWhileAReplyIsAwaited) {
  // A drop after the end-of-data line cannot say whether the letter was delivered, and this text
  // states it.
  const std::string afterDot = "connection closed by the server after the message was sent: it may have been delivered";
  // This script runs up to the client's end-of-data line; the case's last step then closes or
  // resets.
  const std::vector<Peer::Step> toEndOfData = {
      Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
      Peer::Send("250 ok\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
      Peer::Send("354 go\r\n"), Peer::ReadData()};
  // This script stops at the client's first RCPT TO line.
  const std::vector<Peer::Step> toRcpt = {Peer::Send("220 hi\r\n"), Peer::ReadLine(),         Peer::Send("250 ok\r\n"),
                                          Peer::ReadLine(),         Peer::Send("250 ok\r\n"), Peer::ReadLine()};
  struct Case {
    const char* name;
    std::vector<Peer::Step> script;
    Peer::Step end;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"closed after the end of data", toEndOfData, Peer::Close(), afterDot},
                         {"reset after the end of data", toEndOfData, Peer::Reset(), afterDot},
                         {"closed at RCPT TO", toRcpt, Peer::Close(), "connection closed by the server"}}) {
    SCOPED_TRACE(c.name);
    std::vector<Peer::Step> script = c.script;
    script.push_back(c.end);
    Peer peer(script);
    auto client = MakeClient(peer);
    SetBody(*client, {"line"});
    RequestRunner run(*client);
    EXPECT_EQ(run.Open().errorCode, 0);
    // A close and a reset both give 10004; only the text depends on whether the data had ended.
    EXPECT_EQ(run.Mail(), (Outcome{smtpMail, 10004, c.message}));
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(run.Quit().errorCode, 0);  // nothing left to quit
  }
}

// Each phase has its own limit: connectMs for the greeting, dataEndMs for the reply to the end of
// data, commandMs for the wait after QUIT. Each is lowered only for the step under test, the later
// ones after Open has succeeded.
TEST_F(ClientWireTest, SilentServerTimesOut) {
  {
    Peer peer({Peer::WaitClose()});
    auto client = MakeClient(peer);
    RequestRunner run(*client);
    client->Timeouts.connectMs = 200;
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 10060, "10060 Connection timed out waiting for the server's greeting"}));
    EXPECT_FALSE(client->Connected());
    peer.Received();
    EXPECT_TRUE(peer.ClientClosed());
  }
  {
    Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
               Peer::Send("250 ok\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
               Peer::Send("354 go\r\n"), Peer::ReadData(), Peer::WaitClose()});
    auto client = MakeClient(peer);
    RequestRunner run(*client);
    EXPECT_EQ(run.Open().errorCode, 0);
    client->Timeouts.dataEndMs = 200;
    EXPECT_EQ(run.Mail(),
              (Outcome{smtpMail, 10060, "10060 Connection timed out waiting for the reply to the end of data"}));
    // Quit after a timed-out Mail ends with code 0 but carries the earlier timeout text.
    EXPECT_EQ(run.Quit(),
              (Outcome{smtpQuit, 0, "10060 Connection timed out waiting for the reply to the end of data"}));
  }
  {
    // The server answers 221 but keeps the connection open. Quit still ends with code 0 and leaves
    // the client disconnected.
    Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
               Peer::Send("221 bye\r\n"), Peer::WaitClose()});  // never closes after QUIT
    auto client = MakeClient(peer);
    RequestRunner run(*client);
    EXPECT_EQ(run.Open().errorCode, 0);
    client->Timeouts.commandMs = 200;
    Outcome quit = run.Quit();
    EXPECT_EQ(quit.errorCode, 0);
    EXPECT_FALSE(client->Connected());
  }
}

// Implicit TLS against a peer that is not speaking TLS. The first case answers in plain text and
// the handshake fails with 500 and exactly three display lines. The second stays silent and hits
// tlsMs.
TEST_F(ClientWireTest, TlsHandshakeFailsOrTimesOut) {
  net::TTlsContext context;
  {
    Peer peer({Peer::Send("220 plain text, not TLS\r\n"), Peer::WaitClose()});
    auto client = MakeClient(peer);
    client->TlsType = smtpTlsImplicit;
    // The local context is declared before the clients, so it outlives both of them.
    client->SetTlsContext(&context);
    RequestRunner run(*client);
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 500, "SSL Handshake failed"}));
    EXPECT_EQ(run.display, (std::vector<std::string>{"! Connected to 127.0.0.1", "! Starting SSL handshake",
                                                     "SSL Handshake failed"}));
    EXPECT_FALSE(client->Connected());
  }
  {
    Peer peer({Peer::WaitClose()});
    auto client = MakeClient(peer);
    client->TlsType = smtpTlsImplicit;
    client->SetTlsContext(&context);
    RequestRunner run(*client);
    client->Timeouts.tlsMs = 200;
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 10060, "10060 Connection timed out waiting for the TLS handshake"}));
    peer.Received();
    EXPECT_TRUE(peer.ClientClosed());
  }
}

// With STARTTLS required nothing after the first EHLO leaves in clear text: a refused EHLO is not
// followed by HELO, a missing or refused STARTTLS ends Open, and bytes that came with the 220 (a reply
// forged before the handshake) abort the connection.
TEST_F(ClientWireTest, StartTlsRequiredNeverFallsBackToClearText) {
  struct Case {
    const char* name;
    const char* ehloReply;
    const char* startTlsReply;  // null: STARTTLS is never sent
    const char* error;
    bool aborted;
  };
  // "STARTTLSX" does not count as the keyword, while the lowercase "starttls" does, so that case
  // reaches the 454. In the forged case the 250 line arrives in the same send as the 220.
  const Case cases[] = {
      {"EhloRefused", "500 5.5.1 unknown command\r\n", nullptr, "500 5.5.1 unknown command", false},
      {"NotListed", "250-hi\r\n250-STARTTLSX\r\n250 AUTH LOGIN PLAIN\r\n", nullptr,
       "500 STARTTLS not offered by the server", false},
      {"Refused", "250-hi\r\n250-starttls\r\n250 AUTH LOGIN\r\n", "454 4.7.0 TLS not available\r\n",
       "454 4.7.0 TLS not available", false},
      {"ReplyForgedBeforeHandshake", "250-hi\r\n250 STARTTLS\r\n", "220 go ahead\r\n250 2.7.0 forged\r\n",
       "500 Data after the STARTTLS reply: connection aborted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Peer::Step> script = {Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send(c.ehloReply)};
    // STARTTLS is sent only in the cases whose EHLO reply offers it.
    if (c.startTlsReply != nullptr) script.insert(script.end(), {Peer::ReadLine(), Peer::Send(c.startTlsReply)});
    script.push_back(Peer::WaitClose());
    Peer peer(script);
    auto client = MakeClient(peer);
    client->TlsType = smtpTlsStartTls;
    client->AuthType = smtpAuthLogin;
    client->Username = "user";
    client->Password = "secret";
    RequestRunner run(*client);
    // The expected code is 454 for the refused STARTTLS and 500 for every other case, including
    // the refused EHLO.
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, c.error[0] == '4' ? 454 : 500, c.error}));
    // Only the forged reply drops the connection; in the other cases the client stays connected
    // after Open fails.
    EXPECT_EQ(client->Connected(), !c.aborted);
    EXPECT_FALSE(Shows(run.display, "! Starting SSL handshake"));
    client.reset();
    // Nothing follows EHLO or STARTTLS in clear text: no HELO and no AUTH.
    EXPECT_EQ(peer.Received(), c.startTlsReply != nullptr ? "EHLO office_pc\r\nSTARTTLS\r\n" : "EHLO office_pc\r\n");
  }
}

// A 5000-character reply line fails Open with 500 and drops the connection.
TEST_F(ClientWireTest, OverlongReplyLineFailsAndAborts) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250-" + std::string(5000, 'x') + "\r\n"),
             Peer::WaitClose()});
  auto client = MakeClient(peer);
  RequestRunner run(*client);
  EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 500, "500 Reply line too long"}));
  EXPECT_FALSE(client->Connected());
  peer.Received();
  EXPECT_TRUE(peer.ClientClosed());
}

// A bare client without the gateway defaults, and no listener on the port. Open fails with the
// Winsock-style text for 10061, and Quit then ends with 0 and keeps that text.
TEST_F(ClientWireTest, ConnectionRefusedAndMisuse) {
  int port = qvn::test::FreePort();
  TSslSmtpCli client;
  client.Host = "127.0.0.1";
  client.Port = std::to_string(port);
  RequestRunner run(client);
  EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 500, "500 Connection refused (Winsock error #10061)"}));
  EXPECT_EQ(run.Quit(), (Outcome{smtpQuit, 0, "500 Connection refused (Winsock error #10061)"}));
  try {
    // An unknown charset throws and leaves the charset at windows-1251.
    client.SetCharSet("koi9");
    FAIL();
  } catch (const SmtpException& e) {
    EXPECT_STREQ(e.what(), "Charset \"koi9\" is not supported");
  }
  EXPECT_EQ(client.Message.CharSet(), "windows-1251");
}

TEST_F(ClientWireTest, OpenStartedFromAnotherThreadAsTheGatewayDoes) {
  // An IP literal and a name that needs a lookup are both tried from the second thread.
  for (const char* host : {"127.0.0.1", "localhost"}) {  // completes at once / through the lookup helper
    Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(),
               Peer::Send("221 bye\r\n"), Peer::Close()});
    auto client = MakeClient(peer);
    client->Host = host;
    RequestRunner run(*client);
    // run.Run takes the call that starts the request. Here the call is made on another thread,
    // which is joined at once, and the outcome still arrives through the runner.
    Outcome open = run.Run([&] { std::thread([&] { client->Open(); }).join(); });
    EXPECT_EQ(open, (Outcome{smtpOpen, 0, ""})) << host;
    EXPECT_EQ(run.Quit(), (Outcome{smtpQuit, 0, ""}));
    EXPECT_EQ(peer.Received(), "HELO office_pc\r\nQUIT\r\n");
  }
}

// A second Open while connected throws "already connected". Mail while Quit is still running
// throws "not ready".
TEST_F(ClientWireTest, RequestsRefuseToStartWhenBusyOrConnected) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::WaitClose()});
  auto client = MakeClient(peer);
  RequestRunner run(*client);
  EXPECT_EQ(run.Open().errorCode, 0);
  EXPECT_THROW(client->Open(), SmtpException);
  try {
    // The call is repeated only to read the exception's text.
    client->Open();
  } catch (const SmtpException& e) {
    EXPECT_STREQ(e.what(), "SMTP component already connected");
  }
  Outcome quitOutcome;
  // This handler replaces the runner's and records Quit's outcome itself before calling
  // net::PostQuitRequest.
  client->OnRequestDone = [&](TSslSmtpCli&, TSmtpRequest rq, uint16_t code) {
    quitOutcome = {rq, code, ""};
    net::PostQuitRequest();
  };
  client->Quit();
  try {
    client->Mail();
    FAIL();
  } catch (const SmtpException& e) {
    EXPECT_STREQ(e.what(), "SMTP component not ready");
  }
  // Quit has not finished when the client is destroyed.
  client.reset();  // destroying the client mid-request must be safe
}

}  // namespace
}  // namespace qvn::smtp::test
