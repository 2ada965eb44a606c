// The blocking driver against a scripted peer: the session's steps one by one with the exact bytes, the
// lookup's and the connection's failures, and a silent server bounded by the limit.
#include "smtp/blocking_client.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "scripted_peer.h"
#include "support/free_port.h"

namespace qvn::smtp::test {
namespace {

using Peer = ScriptedPeer;
using namespace std::chrono_literals;

// The session greets as "office pc" and authenticates with AUTH LOGIN as user/secret. The space in
// the name goes out as an underscore, as the expected EHLO line shows.
TSmtpSession::Settings Login() {
  TSmtpSession::Settings settings;
  settings.greetingName = "office pc";
  settings.auth = smtpAuthLogin;
  settings.username = "user";
  settings.password = "secret";
  return settings;
}

// The peer answers each line the client sends. Each Next returns one step with the reply lines
// that ended it, and once the requested work is done it reports ended with code 0.
TEST(BlockingClientTest, StepsComeOneAtATimeWithTheirReplies) {
  Peer peer({Peer::Send("220-mx\r\n220 ready\r\n"), Peer::ReadLine(), Peer::Send("250-mx\r\n250 AUTH LOGIN\r\n"),
             Peer::ReadLine(), Peer::Send("334 x\r\n"), Peer::ReadLine(), Peer::Send("334 y\r\n"), Peer::ReadLine(),
             Peer::Send("235 ok\r\n"), Peer::ReadLine(), Peer::Send("221 bye\r\n"), Peer::Close()});
  net::TTlsContext tls;
  TBlockingSmtpClient client(Login(), 30s, &tls, "127.0.0.1");
  // Lookup resolves the address and port within the 30 s given. Connect takes its result, and Peer
  // then reports the "address:port" it reached.
  client.Connect(TBlockingSmtpClient::Lookup("127.0.0.1", peer.PortText(), 30s));
  EXPECT_EQ(client.Peer(), "127.0.0.1:" + peer.PortText());
  client.Open();
  using Lines = std::vector<std::string>;
  TBlockingSmtpClient::Progress p = client.Next();
  EXPECT_EQ(p.step, "greeting");
  EXPECT_EQ(p.reply, (Lines{"220-mx", "220 ready"}));
  p = client.Next();
  EXPECT_EQ(p.step, "EHLO");
  EXPECT_EQ(p.reply, (Lines{"250-mx", "250 AUTH LOGIN"}));
  // A single AUTH step spans both 334 challenges and the 235, because the next Next already
  // reports the end of Open.
  EXPECT_EQ(client.Next().step, "AUTH");
  p = client.Next();
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.code, 0);
  // Quit starts a new request after Open has ended. Its QUIT step carries the 221, and the step
  // after that ends with code 0.
  client.Quit();
  p = client.Next();
  EXPECT_EQ(p.step, "QUIT");
  EXPECT_EQ(p.reply, Lines{"221 bye"});
  p = client.Next();
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.code, 0);
  // The whole transcript: the name with its underscore, then AUTH LOGIN followed by the encoded
  // user name and the encoded password, each on its own line, then QUIT.
  EXPECT_EQ(peer.Received(), "EHLO office_pc\r\nAUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\nQUIT\r\n");
}

// The client has a 1 s limit and the peer never speaks. The greeting wait ends with 10060, and the
// client closes the connection, which the peer observes.
TEST(BlockingClientTest, ASilentServerEndsTheRequestAtTheLimit) {
  Peer peer({Peer::WaitClose()});
  net::TTlsContext tls;
  TBlockingSmtpClient client(Login(), 1s, &tls, "127.0.0.1");
  client.Connect(TBlockingSmtpClient::Lookup("127.0.0.1", peer.PortText(), 30s));
  client.Open();
  const TBlockingSmtpClient::Progress p = client.Next();
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.code, 10060);
  EXPECT_EQ(p.message, "10060 Connection timed out waiting for the server's greeting");
  peer.Received();
  EXPECT_TRUE(peer.ClientClosed());
}

// Failures arrive as Error exceptions. A failed lookup names the host first; a refused connection
// names the address and port, followed by the system's reason.
TEST(BlockingClientTest, LookupAndConnectionFailuresSayWhat) {
  try {
    TBlockingSmtpClient::Lookup("no-such-host.invalid", "25", 30s);
    FAIL() << "a name that does not resolve";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("no-such-host.invalid: ")) << e.what();
  }
  // FreePort gives a port with no listener, so the connect is refused rather than timed out.
  const std::string port = std::to_string(::qvn::test::FreePort());
  net::TTlsContext tls;
  TBlockingSmtpClient client(Login(), 30s, &tls, "127.0.0.1");
  try {
    client.Connect(TBlockingSmtpClient::Lookup("127.0.0.1", port, 30s));
    FAIL() << "nobody listens";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "127.0.0.1:" + port + ": Connection refused");
  }
}

}  // namespace
}  // namespace qvn::smtp::test
