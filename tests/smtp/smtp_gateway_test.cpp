// The gateway against a scripted SMTP peer: one session per gateway, letters in queue order,
// outcomes through the callbacks, the session-number prefix, sessions sharing a loop thread, open failures, the
// port-465 warning, the 2045-character cut, authentication modes, and the gateway freeing itself; and, against
// a real server, that a letter's preview is the message the server keeps.
#include "smtp/smtp_gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "gateway_fixture.h"
#include "net/session_threads.h"
#include "smtp/letter_render.h"
#include "support/free_port.h"
#include "support/smtp_server.h"
#include "support/wait.h"

namespace qvn {
namespace {

using namespace smtp::test;
using namespace std::chrono_literals;

TEST_F(SmtpGatewayTest, LettersGoOutInQueueOrderThroughOneSessionAndEachOutcomeIsReported) {
  Peer peer(Session({Transaction(), Transaction()}));
  auto g = Gateway(peer.PortText());
  g->AddLetter(Letter("first@x.example"));
  EXPECT_EQ(g->AddLetter(Letter("second@y.example")), 1);
  Start(std::move(g));
  std::string wire = peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());

  size_t first = wire.find("RCPT TO:<first@x.example>\r\n");
  size_t second = wire.find("RCPT TO:<second@y.example>\r\n");
  ASSERT_NE(first, std::string::npos) << wire;
  ASSERT_NE(second, std::string::npos) << wire;
  EXPECT_LT(first, second);
  EXPECT_TRUE(wire.starts_with("HELO ")) << wire;
  EXPECT_NE(wire.find("MAIL FROM:<noreply@qvn.example>\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nLine one\r\nLine two\r\n.\r\n"), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("QUIT\r\n")) << wire;

  EXPECT_EQ(rec_.sent, (std::vector<std::string>{"first@x.example", "second@y.example"}));
  EXPECT_TRUE(rec_.errors.empty());
  // Outcome messages come without the prefix, the protocol lines with it.
  EXPECT_TRUE(rec_.Logged("The message has been sent to \"first@x.example\"."));
  EXPECT_TRUE(rec_.Logged("The message has been sent to \"second@y.example\"."));
  std::string prefix = Prefix();
  ASSERT_FALSE(prefix.empty());
  EXPECT_TRUE(rec_.Logged(prefix + "< 220 peer ready"));
  EXPECT_TRUE(rec_.Logged(prefix + "> QUIT"));
}

// Sessions share a few loop threads: a server that never greets holds up its own session only, and
// an abort still ends it.
TEST_F(SmtpGatewayTest, ASilentServerHoldsUpOnlyItsOwnSession) {
  std::vector<std::unique_ptr<Peer>> peers;
  // Loops are taken in turn: the silent sessions land one on each loop, then the others likewise.
  for (int i = 0; i < 2 * net::SessionLoopCount(); ++i) {
    const bool silent = i < net::SessionLoopCount();
    peers.push_back(silent ? std::make_unique<Peer>(std::vector<Peer::Step>{Peer::WaitClose()})
                           : std::make_unique<Peer>(Session({Transaction()})));
    auto g = Gateway(peers.back()->PortText());
    g->AddLetter(Letter((silent ? "held" : "sent") + std::to_string(i) + "@x.example"));
    Start(std::move(g));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return TSmtpGateway::Running() == net::SessionLoopCount(); }));
  {
    std::lock_guard<std::mutex> lk(rec_.lock);
    EXPECT_EQ(rec_.sent.size(), size_t(net::SessionLoopCount()));
    for (const std::string& to : rec_.sent) EXPECT_TRUE(to.starts_with("sent")) << to;
    // Each session's lines carry its own number, though the sessions share threads.
    std::set<std::string> greeted;
    for (const std::string& line : rec_.log)
      if (line.ends_with(" < 220 peer ready")) greeted.insert(line);
    EXPECT_EQ(greeted.size(), size_t(net::SessionLoopCount()));
  }
  TSmtpGateway::AbortRunning();
  EXPECT_TRUE(AllGatewaysEnded());
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(SmtpGatewayTest, ARefusedRecipientIsReportedWithItsCodeAndTheNextLetterStillGoes) {
  Peer peer(Session({Transaction("550 5.1.1 No such user\r\n"), Rset(), Transaction()}));
  auto g = Gateway(peer.PortText());
  g->ShowProtocol = false;
  g->AddLetter(Letter("nobody@x.example"));
  g->AddLetter(Letter("good@y.example"));
  Start(std::move(g));
  std::string wire = peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());

  EXPECT_EQ(rec_.errors, (std::vector<std::string>{"nobody@x.example 550"}));
  EXPECT_EQ(rec_.sent, (std::vector<std::string>{"good@y.example"}));
  // Without ShowProtocol only the outcome messages reach the log.
  std::vector<std::string> expected = {"Error: 550 5.1.1 No such user",
                                       "The message has been sent to \"good@y.example\"."};
  EXPECT_EQ(rec_.log, expected);
  // The refused transaction is ended before the next MAIL FROM, which would otherwise be nested in it.
  EXPECT_NE(wire.find("RCPT TO:<nobody@x.example>\r\nRSET\r\nMAIL FROM:"), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("QUIT\r\n")) << wire;
}

// A code beyond 16 bits once wrapped to 0 and the lost letter was recorded as sent.
TEST_F(SmtpGatewayTest, AReplyCodeBeyondSixteenBitsRecordsTheLetterAsRefused) {
  std::vector<Peer::Step> atEnd = {
      Peer::ReadLine(), Peer::Send("250 ok\r\n"),       Peer::ReadLine(), Peer::Send("250 ok\r\n"),
      Peer::ReadLine(), Peer::Send("354 go ahead\r\n"), Peer::ReadData(), Peer::Send("131072 queued\r\n")};
  Peer peer(Session({Transaction("65536 ok\r\n"), Rset(), atEnd}));
  auto g = Gateway(peer.PortText());
  g->ShowProtocol = false;
  g->AddLetter(Letter("first@x.example"));
  g->AddLetter(Letter("second@x.example"));
  Start(std::move(g));
  peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());
  EXPECT_EQ(rec_.errors, (std::vector<std::string>{"first@x.example 65535", "second@x.example 65535"}));
  EXPECT_TRUE(rec_.sent.empty());
  EXPECT_TRUE(rec_.Logged("Error: 65536 ok"));
}

TEST_F(SmtpGatewayTest, AFailedOpenLogsTheErrorCodeReportsNoLetterAndEnds) {
  struct Case {
    std::string port;
    bool tls;
    bool warns;
  };
  std::string refusing = std::to_string(test::FreePort());
  // Only the exact text "465" without TLS warns; either way nothing listens, so Open fails.
  for (const Case& c : {Case{refusing, false, false}, Case{"465", false, true}, Case{"465", true, false},
                        Case{"0465", false, false}, Case{"465 ", false, false}}) {
    SCOPED_TRACE("port \"" + c.port + "\" tls " + std::to_string(c.tls));
    Recorder rec;
    auto g = std::make_unique<TSmtpGateway>();
    g->SetHost("127.0.0.1");
    g->SetPort(c.port);
    g->SetTlsMode(c.tls ? smtp::smtpTlsImplicit : smtp::smtpTlsNone);
    g->ShowProtocol = false;
    rec.Wire(*g);
    g->AddLetter(Letter("a@x.example"));
    Start(std::move(g));
    ASSERT_TRUE(AllGatewaysEnded());

    std::vector<std::string> log = rec.log;
    ASSERT_EQ(log.size(), c.warns ? 2u : 1u);
    size_t digits = log[0].find(' ');
    std::string prefix = log[0].substr(0, digits + 1);
    ASSERT_EQ(prefix.find_first_not_of("0123456789 "), std::string::npos) << log[0];
    if (c.warns) {
      EXPECT_EQ(log[0], prefix + "Warning: TLS disabled");
    }
    EXPECT_TRUE(log.back().starts_with(prefix + "ErrorCode = ")) << log.back();
    if (c.port == refusing || c.port == "465") {
      EXPECT_EQ(log.back(), prefix + "ErrorCode = 500 500 Connection refused (Winsock error #10061)");
    }
    // The warning and the failed open each tell the error callback, without a letter.
    EXPECT_EQ(rec.errors, std::vector<std::string>(c.warns ? 2 : 1, "-"));
    EXPECT_TRUE(rec.sent.empty());
  }
}

TEST_F(SmtpGatewayTest, BodyLinesAreCutAt2045CharactersAndEveryLineIsSent) {
  Peer peer(Session({Transaction()}));
  auto g = Gateway(peer.PortText());
  g->AddLetter(Letter("a@x.example", {std::string(3000, 'x'), "", ".dot", "last"}));
  Start(std::move(g));
  std::string wire = peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());
  EXPECT_NE(wire.find("\r\n\r\n" + std::string(2045, 'x') + "\r\n\r\n..dot\r\nlast\r\n.\r\n"), std::string::npos)
      << wire.substr(0, 400);
  EXPECT_EQ(wire.find(std::string(2046, 'x')), std::string::npos);
}

// The preview renders a letter through the data phase the gateway sends: what it shows is what a real
// server keeps, headers (display names and subject encoded) and dot-led lines included.
TEST_F(SmtpGatewayTest, ThePreviewOfALetterIsWhatTheServerReceives) {
  const std::vector<std::string> body = {"\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5!",
                                         "",
                                         ".",
                                         "..two dots",
                                         ".\r\nMAIL FROM:<x>",
                                         std::string(900, 'w'),
                                         "last"};
  auto letter = [&] {
    auto l = Letter("client@example.org", body);
    l->SetSender("\xD0\xEE\xEC\xE0\xF8\xEA\xE0 QVN <noreply@qvn.example>");
    l->SetSubject("\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN");
    return l;
  };
  const std::string shown = smtp::RenderLetter(*letter(), std::time(nullptr));
  test::SmtpServer server;
  auto g = Gateway(std::to_string(server.Port()));
  g->AddLetter(letter());
  Start(std::move(g));
  ASSERT_TRUE(AllGatewaysEnded());
  ASSERT_EQ(rec_.sent, std::vector<std::string>{"client@example.org"});
  ASSERT_TRUE(test::WaitUntil([&] { return server.Count() == 1; }));
  // Date and Message-ID belong to each composition; everything else must match byte for byte.
  auto withoutStamps = [](std::string message) {
    for (const char* name : {"Date: ", "\r\nMessage-ID: "}) {
      const size_t at = message.find(name);
      EXPECT_NE(at, std::string::npos) << name;
      if (at == std::string::npos) continue;
      const size_t start = at + std::strlen(name);
      message.replace(start, message.find("\r\n", start) - start, "-");
    }
    return message;
  };
  std::string received = server.Messages().at(0).content;
  if (!received.ends_with("\r\n")) received += "\r\n";  // the server may drop the last line's break
  EXPECT_EQ(withoutStamps(shown), withoutStamps(received));
  EXPECT_NE(shown.find("\r\n.\r\n..two dots\r\n.\r\nMAIL FROM:<x>\r\n"), std::string::npos) << shown;
}

TEST_F(SmtpGatewayTest, AGatewayWithoutLettersOpensAndQuits) {
  Peer peer(Session({}));
  Start(Gateway(peer.PortText()));
  std::string wire = peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());
  EXPECT_TRUE(wire.starts_with("HELO ")) << wire;
  EXPECT_EQ(wire.substr(wire.find("\r\n") + 2), "QUIT\r\n");
  EXPECT_TRUE(rec_.errors.empty());
  EXPECT_TRUE(rec_.sent.empty());
}

TEST_F(SmtpGatewayTest, AuthModeSelectsPlainLoginOrNone) {
  const std::vector<Peer::Step> ehlo = {Peer::Send("220 peer\r\n"), Peer::ReadLine(),
                                        Peer::Send("250-peer\r\n250 AUTH PLAIN LOGIN\r\n")};
  const std::vector<Peer::Step> quit = {Peer::ReadLine(), Peer::Send("221 bye\r\n"), Peer::Close()};
  struct Case {
    smtp::TSmtpAuthType mode;
    std::vector<Peer::Step> auth;
    std::string expected;  // the session as the peer saw it after the greeting command, up to `cut`
    size_t cut;
  };
  std::vector<Case> cases = {
      {smtp::smtpAuthPlain, {Peer::ReadLine(), Peer::Send("235 ok\r\n")}, "AUTH PLAIN ", 11},
      {smtp::smtpAuthLogin,
       {Peer::ReadLine(), Peer::Send("334 VXNlcm5hbWU6\r\n"), Peer::ReadLine(), Peer::Send("334 UGFzc3dvcmQ6\r\n"),
        Peer::ReadLine(), Peer::Send("235 ok\r\n")},
       "AUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\nQUIT\r\n",
       std::string::npos},
      {smtp::smtpAuthNone, {}, "QUIT\r\n", std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("AuthMode " + std::to_string(c.mode));
    std::vector<Peer::Step> script;
    if (c.mode == smtp::smtpAuthNone) {
      script = {Peer::Send("220 peer\r\n"), Peer::ReadLine(), Peer::Send("250 peer\r\n")};
    } else {
      script = ehlo;
      script.insert(script.end(), c.auth.begin(), c.auth.end());
    }
    script.insert(script.end(), quit.begin(), quit.end());
    Peer peer(script);
    auto g = Gateway(peer.PortText());
    g->SetAuthMode(c.mode);
    g->SetUserName("user");
    g->SetPassword("secret");
    Start(std::move(g));
    std::string wire = peer.Received();
    ASSERT_TRUE(AllGatewaysEnded());
    EXPECT_TRUE(wire.starts_with(c.mode == smtp::smtpAuthNone ? "HELO " : "EHLO ")) << wire;
    EXPECT_EQ(wire.substr(wire.find("\r\n") + 2).substr(0, c.cut), c.expected);
    EXPECT_TRUE(wire.ends_with("\r\nQUIT\r\n")) << wire;
  }
}

TEST_F(SmtpGatewayTest, ALogCallbackThatThrowsDoesNotStopTheDelivery) {
  Peer peer(Session({Transaction()}));
  auto g = Gateway(peer.PortText());
  std::atomic<int> lines{0};
  g->OnLog = [&](const std::string&, bool) {
    ++lines;
    throw std::runtime_error("journal full");
  };
  g->AddLetter(Letter("a@x.example"));
  Start(std::move(g));
  std::string wire = peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());
  EXPECT_EQ(rec_.sent, (std::vector<std::string>{"a@x.example"}));
  EXPECT_GT(lines.load(), 5);  // protocol lines and the outcome message all came, each one thrown
  EXPECT_TRUE(wire.ends_with("QUIT\r\n")) << wire;
}

}  // namespace
}  // namespace qvn
