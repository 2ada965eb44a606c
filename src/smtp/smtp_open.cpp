// Open of TSslSmtpCli: name lookup, connection, implicit TLS, greeting, HELO or EHLO, STARTTLS, AUTH.
#include <cstdio>

#include "mime/encoders.h"
#include "net/socket_errors.h"
#include "smtp/smtp_text.h"
#include "smtp/ssl_smtp_cli.h"

namespace qvn::smtp {
namespace {

std::string SocketErrorLine(int code) {
  return "500 " + net::ErrorDesc(code) + " (Winsock error #" + std::to_string(code) + ")";
}

}  // namespace

void TSslSmtpCli::Open() {
  uint16_t steps = AuthType == smtpAuthNone ? stepConnect | stepHelo : stepConnect | stepEhlo | stepAuth;
  // STARTTLS needs EHLO, with or without AUTH.
  if (TlsType == smtpTlsStartTls) steps = (steps & uint16_t(~stepHelo)) | stepEhlo | stepStartTls;
  StartOperation(smtpOpen, steps);
}

void TSslSmtpCli::StartStep(Step step) {
  switch (step) {
    case stepConnect:
      return ConnectStep();
    case stepHelo:
      return HeloStep();
    case stepEhlo:
      return EhloStep();
    case stepAuth:
      return AuthStep();
    case stepMailFrom:
      return MailFromStep();
    case stepRcptTo:
      return RcptToStep();
    case stepData:
      return DataStep();
    case stepQuit:
      return Quit();
    case stepStartTls:
      return StartTlsStep();
  }
}

void TSslSmtpCli::ConnectStep() {
  socket_->SetTlsEnable(false);
  CheckReady();
  if (connected_) throw SmtpException("SMTP component already connected");
  requestDoneFlag_ = false;
  replies_.Reset();
  requestResult_ = 0;
  esmtpSupported_ = false;
  startTlsOffered_ = false;
  upgrading_ = false;
  ehloLine_ = -1;
  errorMessage_.clear();
  lastResponse_.clear();
  // The socket reads a port number in 16 bits: 70000 would reach port 4464.
  if (std::string portError = PortRangeError(Port); !portError.empty()) {
    lastResponse_ = "500 " + portError;
    statusCode_ = requestResult_ = 500;
    SetErrorMessage();
    SignalDone(500);
    return;
  }
  state_ = smtpDnsLookup;
  socket_->SetTlsPeerName(Host);  // the certificate must name the host as configured, not its address
  ArmTimer(Timeouts.connectMs, "the connection to the server");
  socket_->DnsLookup(Host);
}

void TSslSmtpCli::SocketDnsLookupDone(uint16_t error) {
  if (error != 0) {
    lastResponse_ = SocketErrorLine(error);
    statusCode_ = 500;
    SetErrorMessage();
    requestResult_ = error;
    if (OnSessionConnected) OnSessionConnected(*this, error);
    if (OnSessionClosed) OnSessionClosed(*this, error);
    SignalDone(error);
    return;
  }
  addresses_ = socket_->LookupResultList();
  nextAddress_ = 0;
  ConnectNext();
}

void TSslSmtpCli::ConnectNext() {
  while (nextAddress_ < addresses_.size()) {
    const std::string& address = addresses_[nextAddress_++];
    try {
      socket_->SetAddr(address);
      socket_->SetPort(Port);
      state_ = smtpConnecting;
      socket_->Connect();
      return;
    } catch (const std::exception& e) {
      // An address the host cannot reach at all (IPv6 without a route) fails here, before any wait.
      lastResponse_ = "500 " + ExceptionClassName(e) + ": " + e.what();
      if (nextAddress_ < addresses_.size()) {
        Display("! " + address + ": " + lastResponse_);
        continue;
      }
      statusCode_ = requestResult_ = 500;
      SetErrorMessage();
      SignalDone(socket_->LastError());
      return;
    }
  }
}

void TSslSmtpCli::SocketSessionConnected(uint16_t error) {
  if (error != 0 && nextAddress_ < addresses_.size()) {
    // Refused or unreachable: the next address gets what is left of the connect time. The socket is
    // still inside its readiness handler, so the next connect starts from the loop.
    Display("! " + addresses_[nextAddress_ - 1] + ": " + SocketErrorLine(error));
    droppingAttempt_ = true;
    socket_->Abort();
    droppingAttempt_ = false;
    net::PostEvent(*this, connectNextCode_);
    return;
  }
  if (error != 0) {
    lastResponse_ = SocketErrorLine(error);
    statusCode_ = 500;
    connected_ = false;
    requestResult_ = 500;
    SetErrorMessage();
    SignalDone(error);
    socket_->Close();
    state_ = smtpReady;
    return;
  }
  connected_ = true;
  Display("! Connected to " + addresses_[nextAddress_ - 1]);
  if (TlsType != smtpTlsImplicit) {
    state_ = smtpWaitingBanner;
    ArmTimer(Timeouts.connectMs, "the server's greeting");
    return;
  }
  BeginTls();
}

void TSslSmtpCli::BeginTls() {
  Display("! Starting SSL handshake");
  socket_->SetTlsEnable(true);
  ArmTimer(Timeouts.tlsMs, "the TLS handshake");
  try {
    socket_->StartTlsHandshake();
  } catch (const std::exception& e) {
    socket_->SetTlsEnable(false);
    upgrading_ = false;
    errorMessage_ = "SSL Handshake failed " + ExceptionClassName(e) + " " + e.what();
    statusCode_ = requestResult_ = 500;
    requestDoneFlag_ = true;
    socket_->Abort();
    connected_ = false;
    requestDoneFlag_ = false;
    operationNext_ = false;
    SignalDone(500);
  }
}

void TSslSmtpCli::SocketHandshakeDone(uint16_t error, bool& disconnect) {
  if (error != 0 || disconnect || socket_->State() != net::wsConnected) {
    if (socket_->State() == net::wsConnected) {
      bool wasDone = requestDoneFlag_;
      requestDoneFlag_ = true;
      socket_->Abort();
      requestDoneFlag_ = wasDone;
    }
    connected_ = socket_->State() == net::wsConnected;
    upgrading_ = false;
    statusCode_ = requestResult_ = 500;
    const std::string& refused = socket_->TlsVerifyFailure();
    if (refused.empty())
      errorMessage_ = "SSL Handshake failed";
    else
      errorMessage_ = "500 SSL certificate verify failed: " + refused + " (host " + Host + ")";
    Display(errorMessage_);
    operationNext_ = false;
    SignalDone(500);
    return;
  }
  char line[512];
  std::snprintf(line, sizeof line, "Secure connection with %s, cipher %s, %d secret bits (%d total)",
                socket_->NegotiatedVersion().c_str(), socket_->NegotiatedCipher().c_str(), socket_->CipherSecretBits(),
                socket_->CipherTotalBits());
  Display(line);
  if (upgrading_) {
    // Nothing the server said before the handshake counts any more: greet again over TLS.
    upgrading_ = false;
    state_ = smtpInternalReady;
    RunContinuation(&TSslSmtpCli::EhloStep);
    return;
  }
  state_ = smtpWaitingBanner;
  ArmTimer(Timeouts.connectMs, "the server's greeting");
}

std::string TSslSmtpCli::GreetingName() const {
  std::string name = SignOn.empty() ? net::LocalHostName() : SignOn;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

void TSslSmtpCli::HeloStep() {
  ExecCommand(smtpHelo, "HELO " + GreetingName(), {250}, nullptr, Timeouts.commandMs, "the reply to HELO");
}

void TSslSmtpCli::EhloStep() {
  startTlsOffered_ = false;
  ehloLine_ = 0;
  ExecCommand(smtpEhlo, "EHLO " + GreetingName(), {250}, &TSslSmtpCli::EhloDone, Timeouts.commandMs,
              "the reply to EHLO");
}

void TSslSmtpCli::NoteEhloLine(const std::string& line, bool continuation) {
  // The first line names the server; each further one an extension keyword, then its parameters.
  if (ehloLine_++ > 0 && line.size() > 4 && line.compare(0, 3, "250") == 0) {
    const size_t end = line.find(' ', 4);
    std::string keyword = line.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    for (char& c : keyword)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (keyword == "STARTTLS") startTlsOffered_ = true;
  }
  if (!continuation) ehloLine_ = -1;
}

void TSslSmtpCli::StartTlsStep() {
  requestDoneFlag_ = false;
  if (!startTlsOffered_) {
    // No fall-back to plain text: the password would leave unprotected.
    lastResponse_ = "500 STARTTLS not offered by the server";
    statusCode_ = requestResult_ = 500;
    SetErrorMessage();
    Display("! " + lastResponse_);
    SignalDone(500);
    return;
  }
  ExecCommand(smtpStartTls, "STARTTLS", {220}, &TSslSmtpCli::StartTlsReply, Timeouts.commandMs,
              "the reply to STARTTLS");
}

void TSslSmtpCli::StartTlsReply() {
  if (requestResult_ != 0) return SignalDone(requestResult_);
  // Bytes after the 220 were sent before the handshake, in clear text: taken as replies of the
  // protected session they would let anyone on the path answer for the server.
  if (!replies_.Empty()) {
    Display("! 500 Data after the STARTTLS reply: connection aborted");
    FailAndAbort(500, "500 Data after the STARTTLS reply: connection aborted");
    return;
  }
  // Everything learnt before TLS could have been forged.
  esmtpSupported_ = false;
  startTlsOffered_ = false;
  upgrading_ = true;
  state_ = smtpInternalBusy;
  BeginTls();
}

void TSslSmtpCli::EhloDone() {
  if (!connected_) return;  // the closing completes the step
  if (requestResult_ == 0) esmtpSupported_ = true;
  SignalDone(requestResult_);
}

void TSslSmtpCli::AuthStep() {
  if (AuthType == smtpAuthPlain) {
    std::string token = Username;
    token += '\0';
    token += FromName.empty() ? Username : FromName;
    token += '\0';
    token += Password;
    // The token carries the password: the display shows it masked.
    ExecCommand(smtpAuth, "AUTH PLAIN " + mime::EncodeBase64Text(token), {235}, &TSslSmtpCli::AuthDone,
                Timeouts.commandMs, "the reply to AUTH PLAIN", "AUTH PLAIN ****");
  } else {
    ExecCommand(smtpAuth, "AUTH LOGIN", {334}, &TSslSmtpCli::AuthLoginUser, Timeouts.commandMs,
                "the reply to AUTH LOGIN");
  }
}

void TSslSmtpCli::AuthDone() { SignalDone(requestResult_); }

void TSslSmtpCli::AuthLoginUser() {
  if (requestResult_ != 0) return SignalDone(requestResult_);
  state_ = smtpInternalReady;
  ExecCommand(smtpAuth, mime::EncodeBase64Text(Username), {334}, &TSslSmtpCli::AuthLoginPassword, Timeouts.commandMs,
              "the reply to the AUTH LOGIN user name");
}

void TSslSmtpCli::AuthLoginPassword() {
  if (requestResult_ != 0) return SignalDone(requestResult_);
  state_ = smtpInternalReady;
  ExecCommand(smtpAuth, mime::EncodeBase64Text(Password), {235}, nullptr, Timeouts.commandMs,
              "the reply to the AUTH LOGIN password", "****");
}

}  // namespace qvn::smtp
