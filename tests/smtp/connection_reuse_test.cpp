// Connection reuse in the gateway, against the scripted peer: the letters a session takes after its
// first go out on the same connection (exact bytes, RSET only after a failed transaction, one QUIT,
// the limit of letters per session), and a connection the server ends hands back the letter it had not
// begun, while a letter whose data was sent keeps its error.
#include <gtest/gtest.h>

#include <deque>

#include "gateway_fixture.h"

namespace qvn {
namespace {

using namespace smtp::test;

// The letters waiting for the session, as the deliveries hold them; asked on the loop thread.
class WaitingLetters {
 public:
  explicit WaitingLetters(const std::vector<std::string>& recipients) {
    for (const std::string& to : recipients) letters_.push_back(Letter(to));
  }
  void Wire(ISmtpGateway& g) {
    g.TakeNextLetter = [this]() -> std::unique_ptr<TLetter> {
      std::lock_guard<std::mutex> lk(lock_);
      ++asked_;
      if (letters_.empty()) return nullptr;
      std::unique_ptr<TLetter> next = std::move(letters_.front());
      letters_.pop_front();
      return next;
    };
    g.GiveBackLetter = [this](std::unique_ptr<TLetter> letter) {
      std::lock_guard<std::mutex> lk(lock_);
      EXPECT_FALSE(letter->OnNotify) << "a letter goes back without its session's reports";
      givenBack_.push_back(letter->Recipient());
    };
  }
  std::vector<std::string> Left() {
    std::lock_guard<std::mutex> lk(lock_);
    std::vector<std::string> left;
    for (const auto& letter : letters_) left.push_back(letter->Recipient());
    return left;
  }
  std::vector<std::string> GivenBack() {
    std::lock_guard<std::mutex> lk(lock_);
    return givenBack_;
  }
  int Asked() {
    std::lock_guard<std::mutex> lk(lock_);
    return asked_;
  }

 private:
  std::mutex lock_;
  std::deque<std::unique_ptr<TLetter>> letters_;
  std::vector<std::string> givenBack_;
  int asked_ = 0;
};

// The wire with the HELO name and each letter's header block (its Date and Message-ID change) replaced.
std::string Stripped(std::string wire) {
  if (wire.starts_with("HELO ")) wire.replace(5, wire.find("\r\n") - 5, "{host}");
  for (size_t at = 0; (at = wire.find("DATA\r\nFrom: ", at)) != std::string::npos;) {
    const size_t start = at + 6;
    wire.replace(start, wire.find("\r\n\r\n", start) + 2 - start, "{headers}");
    at = start;
  }
  return wire;
}

// One letter's transaction as the client sends it.
std::string Sent(const std::string& to) {
  return "MAIL FROM:<noreply@qvn.example>\r\nRCPT TO:<" + to +
         ">\r\nDATA\r\n{headers}\r\nLine one\r\nLine two\r\n.\r\n";
}

size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
  return n;
}

class ConnectionReuseTest : public SmtpGatewayTest {
 protected:
  // A gateway with its first letter queued, taking the others from `waiting`.
  void StartReusing(const Peer& peer, WaitingLetters& waiting, int lettersPerSession) {
    auto g = Gateway(peer.PortText());
    g->SetLettersPerSession(lettersPerSession);
    waiting.Wire(*g);
    g->AddLetter(Letter("a@x.example"));
    Start(std::move(g));
  }
};

TEST_F(ConnectionReuseTest, LettersGoOutOverOneConnectionUpToTheLimit) {
  Peer peer(Session({Transaction(), Transaction(), Transaction()}));
  WaitingLetters waiting({"b@x.example", "c@y.example", "d@z.example"});
  StartReusing(peer, waiting, 3);
  const std::string wire = peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());

  EXPECT_EQ(Stripped(wire),
            "HELO {host}\r\n" + Sent("a@x.example") + Sent("b@x.example") + Sent("c@y.example") + "QUIT\r\n");
  EXPECT_EQ(rec_.sent, (std::vector<std::string>{"a@x.example", "b@x.example", "c@y.example"}));
  EXPECT_TRUE(rec_.errors.empty());
  EXPECT_EQ(waiting.Asked(), 2) << "not asked again once the session has carried its three";
  EXPECT_EQ(waiting.Left(), std::vector<std::string>{"d@z.example"});
  EXPECT_TRUE(rec_.Logged(Prefix() + "Session closed: 3 letters over one connection"));
}

TEST_F(ConnectionReuseTest, ARefusedLetterIsEndedWithRsetOnlyWhenAnotherFollows) {
  struct Case {
    const char* name;
    std::vector<std::string> waiting;
    std::vector<std::vector<Peer::Step>> transactions;
    std::string wire;
    std::vector<std::string> sent;
  };
  const std::string refused = "550 5.1.1 No such user\r\n";
  const Case cases[] = {
      {"refused in the middle",
       {"b@x.example", "c@y.example"},
       {Transaction(), Transaction(refused), Rset(), Transaction()},
       "HELO {host}\r\n" + Sent("a@x.example") +
           "MAIL FROM:<noreply@qvn.example>\r\nRCPT TO:<b@x.example>\r\nRSET\r\n" + Sent("c@y.example") + "QUIT\r\n",
       {"a@x.example", "c@y.example"}},
      {"refused last: QUIT at once",
       {"b@x.example"},
       {Transaction(), Transaction(refused)},
       "HELO {host}\r\n" + Sent("a@x.example") + "MAIL FROM:<noreply@qvn.example>\r\nRCPT TO:<b@x.example>\r\nQUIT\r\n",
       {"a@x.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.sent.clear();
    rec_.errors.clear();
    Peer peer(Session(c.transactions));
    WaitingLetters waiting(c.waiting);
    StartReusing(peer, waiting, 10);
    const std::string wire = peer.Received();
    ASSERT_TRUE(AllGatewaysEnded());
    EXPECT_EQ(Stripped(wire), c.wire);
    EXPECT_EQ(rec_.sent, c.sent);
    EXPECT_EQ(rec_.errors, std::vector<std::string>{"b@x.example 550"});
    EXPECT_TRUE(waiting.GivenBack().empty());
  }
}

// The server ends the connection after the second letter. A letter it had not begun goes back for
// another session; one whose data it may have taken keeps its error and is never sent again.
TEST_F(ConnectionReuseTest, AConnectionTheServerEndsGivesBackOnlyTheLetterItHadNotBegun) {
  const std::vector<Peer::Step> greeted = {Peer::Send("220 peer ready\r\n"), Peer::ReadLine(),
                                           Peer::Send("250 peer\r\n")};
  auto script = [&](std::vector<Peer::Step> after) {
    std::vector<Peer::Step> s = greeted;
    for (const auto& t : {Transaction(), Transaction()}) s.insert(s.end(), t.begin(), t.end());
    s.insert(s.end(), after.begin(), after.end());
    return s;
  };
  {
    SCOPED_TRACE("closed after the second letter");
    Peer peer(script({Peer::Close()}));
    WaitingLetters waiting({"b@x.example", "c@x.example", "d@x.example"});
    StartReusing(peer, waiting, 10);
    peer.Received();
    ASSERT_TRUE(AllGatewaysEnded());
    EXPECT_EQ(rec_.sent, (std::vector<std::string>{"a@x.example", "b@x.example"}));
    EXPECT_TRUE(rec_.errors.empty());
    // The close may be seen before the third letter is taken, or in answer to its MAIL FROM.
    std::vector<std::string> unsent = waiting.GivenBack();
    for (const std::string& to : waiting.Left()) unsent.push_back(to);
    EXPECT_EQ(unsent, (std::vector<std::string>{"c@x.example", "d@x.example"}));
  }
  {
    SCOPED_TRACE("421 to the third MAIL FROM");
    rec_.sent.clear();
    Peer peer(
        script({Peer::ReadLine(), Peer::Send("421 4.7.0 Too many messages\r\n"), Peer::ReadLine(), Peer::Close()}));
    WaitingLetters waiting({"b@x.example", "c@x.example", "d@x.example"});
    StartReusing(peer, waiting, 10);
    const std::string wire = peer.Received();
    ASSERT_TRUE(AllGatewaysEnded());
    EXPECT_EQ(rec_.sent, (std::vector<std::string>{"a@x.example", "b@x.example"}));
    EXPECT_TRUE(rec_.errors.empty());
    EXPECT_EQ(waiting.GivenBack(), std::vector<std::string>{"c@x.example"});
    EXPECT_EQ(waiting.Left(), std::vector<std::string>{"d@x.example"});
    EXPECT_TRUE(wire.ends_with("\r\n.\r\nMAIL FROM:<noreply@qvn.example>\r\nQUIT\r\n")) << wire;
  }
  {
    SCOPED_TRACE("closed after the second letter's data, before its reply");
    rec_.sent.clear();
    std::vector<Peer::Step> s = greeted;
    const std::vector<Peer::Step> first = Transaction();
    s.insert(s.end(), first.begin(), first.end());
    s.insert(s.end(), {Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(), Peer::Send("250 ok\r\n"),
                       Peer::ReadLine(), Peer::Send("354 go ahead\r\n"), Peer::ReadData(), Peer::Close()});
    Peer peer(s);
    WaitingLetters waiting({"b@x.example", "c@x.example"});
    StartReusing(peer, waiting, 10);
    peer.Received();
    ASSERT_TRUE(AllGatewaysEnded());
    EXPECT_EQ(rec_.sent, std::vector<std::string>{"a@x.example"});
    EXPECT_EQ(rec_.errors, std::vector<std::string>{"b@x.example 10004"});
    EXPECT_TRUE(waiting.GivenBack().empty());
    EXPECT_EQ(waiting.Left(), std::vector<std::string>{"c@x.example"});
  }
}

TEST_F(ConnectionReuseTest, ARefusedRsetGivesTheWaitingLetterBack) {
  std::vector<Peer::Step> script = {Peer::Send("220 peer ready\r\n"), Peer::ReadLine(), Peer::Send("250 peer\r\n")};
  const std::vector<Peer::Step> refused = Transaction("550 5.1.1 No such user\r\n");
  script.insert(script.end(), refused.begin(), refused.end());
  script.insert(script.end(), {Peer::ReadLine(), Peer::Send("502 5.5.2 RSET not here\r\n"), Peer::ReadLine(),
                               Peer::Send("221 bye\r\n"), Peer::Close()});
  Peer peer(script);
  WaitingLetters waiting({"b@x.example"});
  StartReusing(peer, waiting, 10);
  const std::string wire = peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());
  EXPECT_TRUE(wire.ends_with("RCPT TO:<a@x.example>\r\nRSET\r\nQUIT\r\n")) << wire;
  EXPECT_EQ(rec_.errors, std::vector<std::string>{"a@x.example 550"});
  EXPECT_EQ(waiting.GivenBack(), std::vector<std::string>{"b@x.example"});
  EXPECT_TRUE(rec_.Logged(Prefix() + "RqType = 7 ErrorCode = 502 502 5.5.2 RSET not here"));
  EXPECT_TRUE(rec_.Logged(Prefix() + "Session closed: 1 letter over one connection"));
}

// One letter per session, the default: the session neither asks for more nor says how many it carried.
TEST_F(ConnectionReuseTest, OneLetterPerSessionTakesNothingMore) {
  Peer peer(Session({Transaction()}));
  WaitingLetters waiting({"b@x.example"});
  StartReusing(peer, waiting, 1);
  const std::string wire = peer.Received();
  ASSERT_TRUE(AllGatewaysEnded());
  EXPECT_EQ(Occurrences(wire, "MAIL FROM:"), 1u);
  EXPECT_EQ(waiting.Asked(), 0);
  EXPECT_EQ(waiting.Left(), std::vector<std::string>{"b@x.example"});
  std::lock_guard<std::mutex> lk(rec_.lock);
  for (const std::string& line : rec_.log) EXPECT_EQ(line.find("Session closed"), std::string::npos) << line;
}

}  // namespace
}  // namespace qvn
