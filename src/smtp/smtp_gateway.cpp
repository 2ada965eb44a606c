#include "smtp/smtp_gateway.h"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "net/event_loop.h"
#include "smtp/gateway_defaults.h"

namespace qvn {

std::atomic<int> TSmtpGateway::running_{0};
TSmtpGateway::MainThreadCall TSmtpGateway::mainThreadCall_;

std::mutex TSmtpGateway::registryLock_;
std::set<TSmtpGateway*> TSmtpGateway::registry_;

void TSmtpGateway::SetMainThreadCall(MainThreadCall call) { mainThreadCall_ = std::move(call); }

void TSmtpGateway::AbortRunning() {
  std::lock_guard<std::mutex> guard(registryLock_);
  for (TSmtpGateway* gateway : registry_) {
    gateway->aborted_ = true;
    if (gateway->loopReady_) net::PostQuitRequest(gateway->threadHandle_);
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
  // The letter's outcome goes to OnLog as it stands (no thread-id prefix); like the gateway's own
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
  return static_cast<int>(letters_.size()) - 1;
}

void TSmtpGateway::Start() {
  ++running_;
  // Registered under the lock before the thread can look itself up, so that it is found by
  // AbortRunning from its first step and its removal never comes before its entry.
  std::lock_guard<std::mutex> guard(registryLock_);
  try {
    std::thread thread([this] { ThreadBody(); });
    threadHandle_ = thread.get_id();
    registry_.insert(this);
    thread.detach();
  } catch (const std::system_error& e) {
    --running_;
    throw Error(std::string("Cannot start the SMTP gateway thread: ") + e.what());
  }
}

void TSmtpGateway::ThreadBody() {
  threadId_ = gettid();
  try {
    Execute();
  } catch (const std::exception& e) {
    Log(e.what());
  } catch (...) {
    Log("Unknown error in the SMTP gateway thread");
  }
  {
    std::lock_guard<std::mutex> guard(registryLock_);
    registry_.erase(this);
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

void TSmtpGateway::Execute() {
  // Created here, so every event of the client and its socket comes to this thread's loop.
  tlsContext_ = std::make_unique<net::TSslContext>();
  client_ = std::make_unique<smtp::TSslSmtpCli>();
  {
    // The client has made this thread's loop: from now on a quit request ends it.
    std::lock_guard<std::mutex> guard(registryLock_);
    loopReady_ = true;
    if (aborted_) return;
  }
  ConfigureClient();
  try {
    // Open only starts the opening sequence; its outcome arrives as a request-done event here.
    auto open = [this] { client_->Open(); };
    if (mainThreadCall_) {
      mainThreadCall_(open);
    } else {
      open();
    }
  } catch (const std::exception& e) {
    Log(e.what());
    Stop();
  }
  client_->RunLoop();
}

void TSmtpGateway::ConfigureClient() {
  smtp::TSslSmtpCli& c = *client_;
  smtp::ApplyGatewayDefaults(c, *tlsContext_);
  c.OnDisplay = [this](smtp::TSslSmtpCli&, const std::string& text) { ClientDisplay(text); };
  c.OnGetData = [this](int lineNum, char* msgLine, int maxLen, bool& more) {
    ClientGetData(lineNum, msgLine, maxLen, more);
  };
  c.OnRequestDone = [this](smtp::TSslSmtpCli&, smtp::TSmtpRequest rqType, uint16_t errorCode) {
    ClientRequestDone(rqType, errorCode);
  };
  c.Host = host_;
  c.Port = port_;
  c.Username = userName_;
  c.Password = password_;
  switch (authMode_) {
    case 1:
      c.AuthType = smtp::smtpAuthPlain;
      break;
    case 2:
      c.AuthType = smtp::smtpAuthLogin;
      break;
    default:
      c.AuthType = smtp::smtpAuthNone;
      break;
  }
  c.SslType = tlsMode_ == 1 ? smtp::smtpTlsImplicit : tlsMode_ == 2 ? smtp::smtpTlsStartTls : smtp::smtpTlsNone;
  tlsContext_->SetSslVerifyPeer(tlsVerify_);
  tlsContext_->SetSslCAFile(tlsCAFile_);

  // The port of implicit TLS without TLS: the session still runs, in plain text.
  if (port_ == "465" && tlsMode_ != 1 && tlsMode_ != 2) {
    Log("Warning: TLS disabled");
    if (OnLetterError) OnLetterError(nullptr);
  }
}

void TSmtpGateway::Log(const std::string& text) {
  if (!OnLog) return;
  try {
    OnLog(std::to_string(threadId_) + " " + text, true);
  } catch (...) {
    // A journal that refuses a line must not stop the delivery.
  }
}

void TSmtpGateway::ClientDisplay(const std::string& text) {
  if (ShowProtocol) Log(text);
}

void TSmtpGateway::ClientRequestDone(smtp::TSmtpRequest rqType, uint16_t errorCode) {
  try {
    if (rqType == smtp::smtpOpen) {
      if (errorCode == 0) {
        NextLetter();
        return;
      }
      Log("ErrorCode = " + std::to_string(errorCode) + " " + client_->ErrorMessage());
      if (OnLetterError) OnLetterError(nullptr);
      Stop();
    } else if (rqType == smtp::smtpMail) {
      if (currentLetter_ && errorCode == 0) {
        currentLetter_->ReportSent();
        if (OnLetterSent) OnLetterSent(currentLetter_.get());
      } else if (currentLetter_) {
        currentLetter_->SetErrorCode(errorCode);
        currentLetter_->SetErrorText(client_->ErrorMessage());
        currentLetter_->ReportError();
        if (OnLetterError) OnLetterError(currentLetter_.get());
      }
      NextLetter();
    } else if (rqType == smtp::smtpQuit && errorCode == 0) {
      Stop();
    } else {
      Log("RqType = " + std::to_string(static_cast<int>(rqType)) + " ErrorCode = " + std::to_string(errorCode) + " " +
          client_->ErrorMessage());
      // A QUIT that timed out or lost its connection still ends the session; otherwise the thread
      // would wait for events that never come.
      if (rqType == smtp::smtpQuit) Stop();
    }
  } catch (const std::exception& e) {
    // A request that cannot start (the client not ready) would leave the loop waiting for ever.
    Log(e.what());
    Stop();
  }
}

void TSmtpGateway::NextLetter() {
  if (letters_.empty()) {
    client_->Quit();
    return;
  }
  std::unique_ptr<TLetter> next = std::move(letters_.front());
  letters_.pop_front();
  currentLetter_ = std::move(next);

  smtp::TSslSmtpCli& c = *client_;
  const TLetter& letter = *currentLetter_;
  c.RcptName.clear();
  c.AddRecipients(letter.Recipient(), "", "");
  smtp::ApplyLetter(c, letter);
  c.FromName = letter.SenderName();
  c.SendMode = smtp::smtpCopyToStream;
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

void TSmtpGateway::Stop() { net::PostQuitRequest(std::this_thread::get_id()); }

}  // namespace qvn
