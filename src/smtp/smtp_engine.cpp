// TSslSmtpCli's requests and its part as the session's driver: the session's output to the socket, its
// events to the callbacks and the socket, its wait to the timer, and each outcome to OnRequestDone.

#include "net/socket_errors.h"
#include "smtp/smtp_text.h"
#include "smtp/ssl_smtp_cli.h"

namespace qvn::smtp {

TSslSmtpCli::TSslSmtpCli()
    : net::TEventTarget(2),
      socket_(std::make_unique<net::TTlsClient>()),
      timer_(std::make_unique<net::TEventTimer>()),
      requestDoneCode_(TakeEventCode()),
      connectNextCode_(TakeEventCode()) {
  // Commands and the end-of-data line are small writes that follow other writes: without no-delay each
  // would wait for the server's delayed acknowledgement.
  socket_->SetTcpNoDelay(true);
  socket_->OnDnsLookupDone = [this](net::TTcpClient&, uint16_t error) { SocketDnsLookupDone(error); };
  socket_->OnSessionConnected = [this](net::TTcpClient&, uint16_t error) { SocketSessionConnected(error); };
  socket_->OnDataAvailable = [this](net::TTcpClient&, uint16_t) { SocketDataAvailable(); };
  socket_->OnSessionClosed = [this](net::TTcpClient&, uint16_t error) { SocketSessionClosed(error); };
  socket_->OnDataSent = [this](net::TTcpClient&, uint16_t) {
    if (session_) {
      session_->DataSent();
      Pump();
    }
  };
  socket_->OnTlsHandshakeDone = [this](net::TTlsClient&, uint16_t error, bool& disconnect) {
    SocketHandshakeDone(error, disconnect);
  };
  timer_->OnTimer = [this](net::TEventTimer&) { TimedOut(); };
}

TSslSmtpCli::~TSslSmtpCli() {
  timer_->Stop();
  socket_->OnSessionClosed = nullptr;
}

void TSslSmtpCli::SetCharSet(std::string_view value) {
  if (!Message.SetCharSet(value)) throw SmtpException("Charset \"" + std::string(value) + "\" is not supported");
}

void TSslSmtpCli::AddRecipients(std::string_view to, std::string_view cc, std::string_view bcc) {
  AppendRecipients(to, RcptName);
  AppendRecipients(cc, RcptName);
  AppendRecipients(bcc, RcptName);
}

void TSslSmtpCli::CheckReady() const {
  if (state_ != smtpReady) throw SmtpException("SMTP component not ready");
}

void TSslSmtpCli::Display(const std::string& text) {
  if (OnDisplay) OnDisplay(*this, text);
}

void TSslSmtpCli::NewSession() {
  TSmtpSession::Settings settings;
  settings.greetingName = SignOn.empty() ? HostName() : SignOn;
  settings.auth = AuthType;
  settings.tls = TlsType;
  settings.username = Username;
  settings.password = Password;
  settings.authorizationFrom = FromName;
  settings.timeouts = Timeouts;
  settings.trace = static_cast<bool>(OnDisplay);
  session_ = std::make_unique<TSmtpSession>(std::move(settings));
  waitSerial_ = session_->CurrentWait().serial;
}

const std::string& TSslSmtpCli::HostName() {
  if (hostName_.empty()) hostName_ = net::LocalHostName();
  return hostName_;
}

void TSslSmtpCli::Mail() {
  CheckReady();
  if (!session_) NewSession();  // never connected: the session says so
  session_->SetTimeouts(Timeouts);
  session_->Mail(FromName, RcptName, Message, HostName());
  requestType_ = smtpMail;
  state_ = smtpInternalBusy;
  Pump();
}

void TSslSmtpCli::Reset() {
  CheckReady();
  if (!session_) NewSession();  // never connected: the session says so
  session_->SetTimeouts(Timeouts);
  session_->Reset();
  requestType_ = smtpRset;
  state_ = smtpInternalBusy;
  Pump();
}

void TSslSmtpCli::Quit() {
  CheckReady();
  requestType_ = smtpQuit;
  if (!session_ || !connected_) return Done(0);
  session_->SetTimeouts(Timeouts);
  session_->Quit();
  state_ = smtpInternalBusy;
  Pump();
}

void TSslSmtpCli::Pump() {
  for (;;) {
    std::string out = session_->TakeOutput();
    const bool sending = connected_ && socket_->State() == net::wsConnected;
    // The message's last block and the end-of-data line leave in one write: waiting for the block to
    // leave first would cost a send and a loop turn for every letter.
    if (sending && session_->LastDataBlockTaken()) {
      session_->DataSent();
      out += session_->TakeOutput();
    }
    if (!out.empty() && sending) socket_->Send(out.data(), int(out.size()));
    std::vector<TSmtpSession::Event> events = session_->TakeEvents();
    if (events.empty()) break;
    for (TSmtpSession::Event& e : events) {
      using Kind = TSmtpSession::EventKind;
      switch (e.kind) {
        case Kind::kDisplay:
          Display(e.text);
          break;
        case Kind::kCommand:
          if (OnCommand) OnCommand(*this, e.text);
          break;
        case Kind::kStartTls:
          BeginTls();
          break;
        case Kind::kClose:
          // After a refused greeting, or QUIT over TLS (many servers close only after our close_notify).
          socket_->Close();
          break;
        case Kind::kAbort:
          Abort();
          break;
        case Kind::kDone:
          errorMessage_ = e.text;
          Done(e.code);
          break;
        default:
          break;
      }
    }
  }
  statusCode_ = session_->StatusCode();
  if (session_->CurrentWait().serial != waitSerial_) {
    waitSerial_ = session_->CurrentWait().serial;
    if (session_->CurrentWait().ms == 0)
      timer_->Stop();
    else
      timer_->Start(session_->CurrentWait().ms);
  }
}

void TSslSmtpCli::Done(int code) {
  state_ = smtpReady;
  if (session_) connected_ = connected_ && session_->Connected();
  net::PostEvent(*this, requestDoneCode_, requestType_, code);
}

bool TSslSmtpCli::HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) {
  if (code == connectNextCode_) {
    if (state_ == smtpConnecting && !connected_) ConnectNext();
    return true;
  }
  if (code != requestDoneCode_) return net::TEventTarget::HandleEvent(code, wParam, lParam);
  if (OnRequestDone) OnRequestDone(*this, TSmtpRequest(wParam), uint16_t(lParam));
  return true;
}

void TSslSmtpCli::AbortComponent() {
  try {
    socket_->Abort();
  } catch (const std::exception&) {
  }
}

void TSslSmtpCli::Abort() {
  dropping_ = true;
  try {
    socket_->Abort();
  } catch (const std::exception&) {
  }
  dropping_ = false;
  connected_ = false;
}

void TSslSmtpCli::TimedOut() {
  if (state_ == smtpReady) return;  // nothing is waited for
  if (session_ && state_ == smtpInternalBusy) {
    session_->TimedOut();
    return Pump();
  }
  // The lookup or the connection.
  errorMessage_ = "10060 Connection timed out waiting for the connection to the server";
  Display("! " + errorMessage_);
  statusCode_ = 10060;
  Abort();
  Done(10060);
}

void TSslSmtpCli::SocketDataAvailable() {
  char buffer[4096];
  int n = socket_->Receive(buffer, sizeof buffer);
  if (n <= 0 || !session_) return;
  session_->Received(std::string_view(buffer, size_t(n)));
  Pump();
}

void TSslSmtpCli::SocketSessionClosed(uint16_t) {
  if (dropping_) return;
  connected_ = false;
  if (!session_) return;
  session_->Closed();
  Pump();
}

}  // namespace qvn::smtp
