#include "smtp/smtp_gateway.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "smtp/gateway_defaults.h"

namespace qvn {

std::atomic<int> TSmtpGateway::running_{0};
TSmtpGateway::MainThreadCall TSmtpGateway::mainThreadCall_;

thread_local std::vector<TSmtpGateway*> TSmtpGateway::opening_;
std::mutex TSmtpGateway::registryLock_;
std::map<uint64_t, TSmtpGateway*> TSmtpGateway::registry_;
uint64_t TSmtpGateway::lastSerial_ = 0;

void TSmtpGateway::SetMainThreadCall(MainThreadCall call) { mainThreadCall_ = std::move(call); }

void TSmtpGateway::AbortRunning() {
  std::lock_guard<std::mutex> guard(registryLock_);
  for (auto& [serial, gateway] : registry_) {
    gateway->aborted_ = true;
    // Runs on the gateway's own loop, where it is freed, so it finds the gateway alive or gone.
    gateway->loop_->Post([serial = serial] {
      TSmtpGateway* found = nullptr;
      {
        std::lock_guard<std::mutex> guard(registryLock_);
        auto it = registry_.find(serial);
        if (it != registry_.end()) found = it->second;
      }
      if (found) found->Finish();
    });
  }
}

TSmtpGateway::TSmtpGateway() = default;

TSmtpGateway::~TSmtpGateway() {
  letters_.clear();
  currentLetter_.reset();
  client_.reset();
  tlsContext_.reset();
}

int TSmtpGateway::AddLetter(std::unique_ptr<TLetter> letter) {
  Queue(std::move(letter));
  return static_cast<int>(letters_.size()) - 1;
}

void TSmtpGateway::Queue(std::unique_ptr<TLetter> letter) {
  // The letter's outcome goes to OnLog as it stands (no session-number prefix); like the gateway's own
  // lines, an exception of OnLog is dropped so the outcome is still recorded.
  if (OnLog) {
    letter->OnNotify = [log = OnLog](const std::string& text, bool flag) {
      try {
        log(text, flag);
      } catch (...) {
      }
    };
  }
  letters_.push_back(std::move(letter));
}

void TSmtpGateway::Start() {
  net::TSessionThread* loop;
  try {
    loop = &net::NextSessionLoop();
  } catch (const std::system_error& e) {
    throw Error(std::string("Cannot start the SMTP gateway thread: ") + e.what());
  }
  ++running_;
  // Registered before the loop can run it, so that AbortRunning finds it from its first step.
  std::lock_guard<std::mutex> guard(registryLock_);
  loop_ = loop;
  serial_ = ++lastSerial_;
  registry_[serial_] = this;
  loop_->Post([this] { Run(); });
}

void TSmtpGateway::Run() {
  try {
    Begin();
  } catch (const std::exception& e) {
    Log(e.what());
    Finish();
  } catch (...) {
    Log("Unknown error in the SMTP gateway thread");
    Finish();
  }
}

void TSmtpGateway::Begin() {
  {
    std::lock_guard<std::mutex> guard(registryLock_);
    if (aborted_) return Finish();
  }
  // Created here, so every event of the client and its socket comes to this loop.
  tlsContext_ = net::SharedClientContext({host_, port_, static_cast<int>(tlsMode_), tlsVerify_, tlsCAFile_});
  client_ = std::make_unique<smtp::TSslSmtpCli>();
  ConfigureClient();
  // The gateways that start together on this loop have their Opens started by one main-thread call.
  opening_.push_back(this);
  if (opening_.size() == 1) loop_->Post(StartOpens);
}

void TSmtpGateway::StartOpens() {
  std::vector<TSmtpGateway*> gateways;
  gateways.swap(opening_);
  std::vector<std::optional<std::string>> errors(gateways.size());
  // Open only starts the opening sequence; its outcome arrives as a request-done event on the loop.
  auto open = [&gateways, &errors] {
    for (size_t i = 0; i < gateways.size(); ++i) {
      if (gateways[i]->finishing_) continue;  // aborted while it waited
      try {
        gateways[i]->client_->Open();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      } catch (...) {
        errors[i] = "Unknown error in the SMTP gateway thread";
      }
    }
  };
  if (mainThreadCall_) {
    mainThreadCall_(open);
  } else {
    open();
  }
  for (size_t i = 0; i < gateways.size(); ++i) {
    if (!errors[i]) continue;
    gateways[i]->Log(*errors[i]);
    gateways[i]->Finish();
  }
}

void TSmtpGateway::Finish() {
  if (finishing_) return;
  finishing_ = true;
  if (opened_ && TakeNextLetter && lettersPerSession_ > 1) {
    Log("Session closed: " + std::to_string(carried_) + (carried_ == 1 ? " letter" : " letters") +
        " over one connection");
  }
  loop_->Post([this] { Free(); });
}

void TSmtpGateway::Free() {
  {
    std::lock_guard<std::mutex> guard(registryLock_);
    registry_.erase(serial_);
  }
  std::function<void()> finished = std::move(OnFinished);
  delete this;
  if (finished) {
    try {
      finished();
    } catch (...) {
    }
  }
  --running_;
}

void TSmtpGateway::ConfigureClient() {
  smtp::TSslSmtpCli& c = *client_;
  smtp::ApplyGatewayDefaults(c, *tlsContext_);
  // Without the protocol lines the client makes none.
  if (ShowProtocol) c.OnDisplay = [this](smtp::TSslSmtpCli&, const std::string& text) { ClientDisplay(text); };
  c.Message.OnGetData = [this](int lineNum, char* msgLine, int maxLen, bool& more) {
    ClientGetData(lineNum, msgLine, maxLen, more);
  };
  c.OnRequestDone = [this](smtp::TSslSmtpCli&, smtp::TSmtpRequest rqType, uint16_t errorCode) {
    ClientRequestDone(rqType, errorCode);
  };
  c.Host = host_;
  c.Port = port_;
  c.Username = userName_;
  c.Password = password_;
  c.AuthType = authMode_;
  c.TlsType = tlsMode_;

  // The port of implicit TLS without TLS: the session still runs, in plain text.
  if (port_ == "465" && tlsMode_ == smtp::smtpTlsNone) {
    Log("Warning: TLS disabled");
    if (OnLetterError) OnLetterError(nullptr);
  }
}

void TSmtpGateway::Log(const std::string& text) {
  if (!OnLog) return;
  try {
    OnLog(std::to_string(serial_) + " " + text, true);
  } catch (...) {
    // A journal that refuses a line must not stop the delivery.
  }
}

void TSmtpGateway::ClientDisplay(const std::string& text) {
  if (ShowProtocol) Log(text);
}

void TSmtpGateway::ClientRequestDone(smtp::TSmtpRequest rqType, uint16_t errorCode) {
  if (finishing_) return;  // ended (or aborted): nothing more is reported
  try {
    if (rqType == smtp::smtpOpen) {
      if (errorCode == 0) {
        opened_ = true;
        NextLetter();
        return;
      }
      Log("ErrorCode = " + std::to_string(errorCode) + " " + client_->ErrorMessage());
      if (OnLetterError) OnLetterError(nullptr);
      Finish();
    } else if (rqType == smtp::smtpMail) {
      LetterDone(errorCode);
    } else if (rqType == smtp::smtpRset && errorCode == 0) {
      SendLetter();
    } else if (rqType == smtp::smtpQuit && errorCode == 0) {
      Finish();
    } else {
      Log("RqType = " + std::to_string(static_cast<int>(rqType)) + " ErrorCode = " + std::to_string(errorCode) + " " +
          client_->ErrorMessage());
      // A QUIT that timed out or lost its connection still ends the session; otherwise the gateway
      // would wait for events that never come.
      if (rqType == smtp::smtpQuit) Finish();
      // A refused RSET leaves the connection unfit for another letter: the one waiting for it goes back.
      if (rqType == smtp::smtpRset) {
        GiveBack();
        client_->Quit();
      }
    }
  } catch (const std::exception& e) {
    // A request that cannot start (the client not ready) would leave the session waiting for ever.
    Log(e.what());
    Finish();
  }
}

void TSmtpGateway::LetterDone(uint16_t errorCode) {
  if (currentLetter_ && errorCode != 0 && NeverBegun(errorCode)) {
    GiveBack();
    client_->Quit();
    return;
  }
  if (currentLetter_ && errorCode == 0) {
    currentLetter_->ReportSent();
    if (OnLetterSent) OnLetterSent(currentLetter_.get());
  } else if (currentLetter_) {
    currentLetter_->SetErrorCode(errorCode);
    currentLetter_->SetErrorText(client_->ErrorMessage());
    currentLetter_->ReportError();
    if (OnLetterError) OnLetterError(currentLetter_.get());
  }
  if (currentLetter_) ++carried_;
  resetFirst_ = errorCode != 0;
  serverClosing_ = serverClosing_ || errorCode == 421;
  NextLetter();
}

bool TSmtpGateway::NeverBegun(uint16_t errorCode) const {
  return GiveBackLetter && carried_ > 0 && !client_->MailFromAccepted() && (errorCode == 421 || !client_->Connected());
}

void TSmtpGateway::GiveBack() {
  std::unique_ptr<TLetter> letter = std::move(currentLetter_);
  if (!letter || !GiveBackLetter) return;
  letter->OnNotify = nullptr;  // the session that takes it sets its own
  GiveBackLetter(std::move(letter));
}

void TSmtpGateway::NextLetter() {
  if (letters_.empty()) TakeLetter();
  if (letters_.empty()) {
    client_->Quit();
    return;
  }
  currentLetter_ = std::move(letters_.front());
  letters_.pop_front();
  // MAIL FROM after a failed transaction would be refused as nested: RSET ends that transaction first.
  if (std::exchange(resetFirst_, false) && client_->Connected()) {
    client_->Reset();
    return;
  }
  SendLetter();
}

void TSmtpGateway::TakeLetter() {
  if (!TakeNextLetter || carried_ >= lettersPerSession_ || serverClosing_ || !client_->Connected()) return;
  if (std::unique_ptr<TLetter> next = TakeNextLetter()) Queue(std::move(next));
}

void TSmtpGateway::SendLetter() {
  smtp::TSslSmtpCli& c = *client_;
  const TLetter& letter = *currentLetter_;
  c.RcptName.clear();
  c.AddRecipients(letter.Recipient(), "", "");
  smtp::ApplyLetter(c.Message, letter);
  c.FromName = letter.SenderName();
  c.Mail();
}

void TSmtpGateway::ClientGetData(int lineNum, char* msgLine, int maxLen, bool& more) {
  const TLetterBody* body = currentLetter_ ? currentLetter_->Body() : nullptr;
  if (body) {
    body->CopyLine(lineNum, msgLine, maxLen, more);
  } else {
    more = false;
  }
}

}  // namespace qvn
