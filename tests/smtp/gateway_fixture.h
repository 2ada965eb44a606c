// The gateway tests' shared parts: a recorder of what the callbacks saw, letters, the scripted peer's
// part of a session, and a fixture that serves the main-thread calls as the daemon's main thread does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "service/main_thread.h"
#include "smtp/smtp_gateway.h"

namespace qvn::smtp::test {

using Peer = ScriptedPeer;

// What the callbacks saw; they run on the session's loop thread.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> log;
  std::vector<std::string> errors;  // "-" for a call without a letter, else "<recipient> <code>"
  std::vector<std::string> sent;    // recipients of the accepted letters

  void Wire(ISmtpGateway& g) {
    g.OnLog = [this](const std::string& text, bool flag) {
      std::lock_guard<std::mutex> lk(lock);
      EXPECT_TRUE(flag);
      log.push_back(text);
    };
    g.OnLetterError = [this](const TLetter* letter) {
      std::lock_guard<std::mutex> lk(lock);
      errors.push_back(letter ? letter->Recipient() + " " + std::to_string(letter->ErrorCode()) : "-");
    };
    g.OnLetterSent = [this](const TLetter* letter) {
      std::lock_guard<std::mutex> lk(lock);
      sent.push_back(letter->Recipient());
    };
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> lk(lock);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

inline std::unique_ptr<TLetter> Letter(const std::string& recipient,
                                       std::vector<std::string> body = {"Line one", "Line two"}) {
  auto letter = std::make_unique<TLetter>();
  letter->SetRecipient(recipient);
  letter->SetSender("noreply@qvn.example");
  letter->SetSenderName("noreply@qvn.example");
  letter->SetSubject("Invitation");
  std::string text;
  for (const std::string& line : body) text += line + "\r\n";
  letter->SetBody(TLetterBody({std::make_shared<const std::string>(std::move(text))}));
  return letter;
}

// The peer's part of one mail transaction; `rcptReply` decides the letter's fate.
inline std::vector<Peer::Step> Transaction(const std::string& rcptReply = "250 ok\r\n") {
  std::vector<Peer::Step> steps = {Peer::ReadLine(), Peer::Send("250 ok\r\n"), Peer::ReadLine(), Peer::Send(rcptReply)};
  if (rcptReply.starts_with("250")) {
    steps.insert(steps.end(),
                 {Peer::ReadLine(), Peer::Send("354 go ahead\r\n"), Peer::ReadData(), Peer::Send("250 queued\r\n")});
  }
  return steps;
}

// The peer's part of the RSET that ends a failed transaction.
inline std::vector<Peer::Step> Rset() { return {Peer::ReadLine(), Peer::Send("250 reset\r\n")}; }

inline std::vector<Peer::Step> Session(const std::vector<std::vector<Peer::Step>>& transactions) {
  std::vector<Peer::Step> script = {Peer::Send("220 peer ready\r\n"), Peer::ReadLine(), Peer::Send("250 peer\r\n")};
  for (const auto& t : transactions) script.insert(script.end(), t.begin(), t.end());
  script.insert(script.end(), {Peer::ReadLine(), Peer::Send("221 bye\r\n"), Peer::Close()});
  return script;
}

class SmtpGatewayTest : public ::testing::Test {
 protected:
  // A thread serving the main-thread calls, as the daemon's main thread does: Open starts there.
  void SetUp() override {
    TSmtpGateway::SetMainThreadCall(Synchronize);
    server_ = std::thread([this] { ServeMainThreadCalls([this] { return stop_.load(); }); });
  }
  void TearDown() override {
    EXPECT_TRUE(AllGatewaysEnded());
    stop_ = true;
    WakeMainThread();
    server_.join();
  }

  // A gateway aimed at 127.0.0.1:`port`, wired to the recorder.
  std::unique_ptr<TSmtpGateway> Gateway(const std::string& port) {
    auto g = std::make_unique<TSmtpGateway>();
    g->SetHost("127.0.0.1");
    g->SetPort(port);
    rec_.Wire(*g);
    return g;
  }
  static void Start(std::unique_ptr<TSmtpGateway> g) {
    g->Start();
    g.release();  // the running gateway frees itself
  }
  // Every gateway has ended and freed itself; generous limit.
  static bool AllGatewaysEnded() {
    for (int i = 0; i < 3000 && TSmtpGateway::Running() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return TSmtpGateway::Running() == 0;
  }
  // The session-number prefix shared by the gateway's lines: digits and a space.
  std::string Prefix() {
    std::lock_guard<std::mutex> lk(rec_.lock);
    for (const std::string& line : rec_.log) {
      size_t digits = line.find_first_not_of("0123456789");
      if (digits > 0 && digits != std::string::npos && line[digits] == ' ') return line.substr(0, digits + 1);
    }
    return "";
  }

  Recorder rec_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace qvn::smtp::test
