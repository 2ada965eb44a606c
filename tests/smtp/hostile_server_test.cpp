// The client against servers that break the protocol: reply codes that do not fit, replies that never
// end or come a byte at a time, and ports out of range. Each fails its request with a code and a text
// that say what happened; none is ever taken for a success.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "request_runner.h"
#include "scripted_peer.h"

namespace qvn::smtp::test {
namespace {

using Peer = ScriptedPeer;

std::unique_ptr<TSslSmtpCli> MakeClient(const std::string& port) {
  auto client = std::make_unique<TSslSmtpCli>();
  client->Host = "127.0.0.1";
  client->Port = port;
  client->SignOn = "client";
  client->Message.HdrFrom = client->FromName = "sender@x.example";
  client->Message.HdrTo = "rcpt@y.example";
  client->AddRecipients("rcpt@y.example", "", "");
  return client;
}

// The greeting and HELO, answered.
std::vector<Peer::Step> Greeted(std::vector<Peer::Step> rest) {
  std::vector<Peer::Step> script = {Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send("250 hello\r\n")};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

TEST(HostileServerTest, ReplyCodesThatDoNotFitFailTheLetterWithTheCodeCapped) {
  struct Case {
    const char* reply;
    int code;
  } cases[] = {
      {"65536 fine", 65535},  // wrapped to 0, it read as sent
      {"131072 fine", 65535}, {"-65536 fine", 65535}, {"99999999999999999999 fine", 65535},
      {"2500 fine", 2500},    {"0250 fine", 250},  // four digits are no reply code, even with a good value
      {"abc", 20600},
  };
  for (const Case& c : cases) {
    for (bool atEnd : {false, true}) {
      SCOPED_TRACE(std::string(c.reply) + (atEnd ? " to the end of data" : " to RCPT TO"));
      std::vector<Peer::Step> steps = {Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine()};
      if (atEnd) {
        steps.insert(steps.end(),
                     {Peer::Send("250 ok\r\n"), Peer::ReadLine(), Peer::Send("354 go\r\n"), Peer::ReadData()});
      }
      steps.insert(steps.end(), {Peer::Send(std::string(c.reply) + "\r\n"), Peer::ReadLine(), Peer::Send("221 bye\r\n"),
                                 Peer::Close()});
      Peer peer(Greeted(steps));
      auto client = MakeClient(peer.PortText());
      RequestRunner run(*client);
      ASSERT_EQ(run.Open().errorCode, 0);
      EXPECT_EQ(run.Mail(), (Outcome{smtpMail, c.code, c.reply}));
      EXPECT_EQ(run.Quit().errorCode, 0);
    }
  }
}

TEST(HostileServerTest, AReplyBeyond1000LinesOr64KiBFailsAndAborts) {
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"endless short lines", "250-more\r\n"},
      {"long lines past 64 KiB", "250-" + std::string(4000, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Flood(c.line)});
    auto client = MakeClient(peer.PortText());
    RequestRunner run(*client);
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 500, "500 Reply too long"}));
    EXPECT_FALSE(client->Connected());
    peer.Received();
    EXPECT_TRUE(peer.ClientClosed());
  }
  // The limits themselves are still a reply: 1000 lines, or 64 KiB in all.
  std::string thousand;
  for (int i = 0; i < 999; ++i) thousand += "250-line\r\n";
  std::string big;
  for (int i = 0; i < 16; ++i) big += "250-" + std::string(3894, 'y') + "\r\n";  // 16 lines of 3900 bytes
  big += "250 " + std::string(3130, 'z') + "\r\n";                               // and one of 3136
  ASSERT_EQ(big.size(), 64u * 1024);
  for (const std::string& reply : {thousand + "250 ok\r\n", big}) {
    Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Send(reply), Peer::ReadLine(),
               Peer::Send("221 bye\r\n"), Peer::Close()});
    auto client = MakeClient(peer.PortText());
    RequestRunner run(*client);
    EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 0, ""}));
    EXPECT_EQ(run.Quit().errorCode, 0);
  }
}

// Bytes that keep coming do not keep the session: the reply as a whole must come within the command's
// time limit.
TEST(HostileServerTest, AReplyDrippedAByteASecondFailsAtTheCommandsTimeout) {
  Peer peer({Peer::Send("220 hi\r\n"), Peer::ReadLine(), Peer::Drip("250-slow\r\n250 ok\r\n", 1000)});
  auto client = MakeClient(peer.PortText());
  RequestRunner run(*client);
  client->Timeouts.commandMs = 2500;
  EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 10060, "10060 Connection timed out waiting for the reply to HELO"}));
  EXPECT_FALSE(client->Connected());
}

TEST(HostileServerTest, APortOutOfRangeFailsTheSessionAtOnceNamingIt) {
  for (const char* port : {"70000", "65536", "0", "-1", "99999999999"}) {
    auto client = MakeClient(port);
    RequestRunner run(*client);
    EXPECT_EQ(
        run.Open(),
        (Outcome{smtpOpen, 500, "500 SMTP port " + std::string(port) + " is out of range: a TCP port is 1 to 65535"}));
    EXPECT_FALSE(client->Connected());
  }
}

}  // namespace
}  // namespace qvn::smtp::test
