// Open of TSslSmtpCli: name lookup and a connection to each address in turn; then the session runs the
// dialogue, and the socket its TLS when the session asks for it.
#include <cstdio>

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
  if (connected_) throw SmtpException("SMTP component already connected");
  CheckReady();
  requestType_ = smtpOpen;
  errorMessage_.clear();
  session_.reset();
  socket_->SetTlsEnable(false);
  // The socket reads a port number in 16 bits: 70000 would reach port 4464.
  if (std::string portError = PortRangeError(Port); !portError.empty()) {
    errorMessage_ = "500 " + portError;
    statusCode_ = 500;
    return Done(500);
  }
  state_ = smtpDnsLookup;
  socket_->SetTlsPeerName(Host);  // the certificate must name the host as configured, not its address
  timer_->Start(Timeouts.connectMs);
  socket_->DnsLookup(Host);
}

void TSslSmtpCli::SocketDnsLookupDone(uint16_t error) {
  if (error != 0) {
    errorMessage_ = SocketErrorLine(error);
    statusCode_ = 500;
    timer_->Stop();
    return Done(error);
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
      const std::string line = "500 " + ExceptionClassName(e) + ": " + e.what();
      if (nextAddress_ < addresses_.size()) {
        Display("! " + address + ": " + line);
        continue;
      }
      errorMessage_ = line;
      statusCode_ = 500;
      timer_->Stop();
      return Done(500);
    }
  }
}

void TSslSmtpCli::SocketSessionConnected(uint16_t error) {
  if (error != 0 && nextAddress_ < addresses_.size()) {
    // Refused or unreachable: the next address gets what is left of the connect time. The socket is
    // still inside its readiness handler, so the next connect starts from the loop.
    Display("! " + addresses_[nextAddress_ - 1] + ": " + SocketErrorLine(error));
    Abort();
    net::PostEvent(*this, connectNextCode_);
    return;
  }
  if (error != 0) {
    errorMessage_ = SocketErrorLine(error);
    statusCode_ = 500;
    timer_->Stop();
    Abort();
    return Done(500);
  }
  connected_ = true;
  Display("! Connected to " + addresses_[nextAddress_ - 1]);
  state_ = smtpInternalBusy;
  NewSession();
  session_->Open();
  Pump();
}

void TSslSmtpCli::BeginTls() {
  socket_->SetTlsEnable(true);
  try {
    socket_->StartTlsHandshake();
  } catch (const std::exception& e) {
    socket_->SetTlsEnable(false);
    session_->TlsDone(false, "SSL Handshake failed " + ExceptionClassName(e) + " " + e.what());
  }
}

void TSslSmtpCli::SocketHandshakeDone(uint16_t error, bool& disconnect) {
  if (!session_) return;
  if (error != 0 || disconnect || socket_->State() != net::wsConnected) {
    const std::string& refused = socket_->TlsVerifyFailure();
    session_->TlsDone(false, refused.empty()
                                 ? "SSL Handshake failed"
                                 : "500 SSL certificate verify failed: " + refused + " (host " + Host + ")");
    return Pump();
  }
  char line[512];
  std::snprintf(line, sizeof line, "Secure connection with %s, cipher %s, %d secret bits (%d total)",
                socket_->NegotiatedVersion().c_str(), socket_->NegotiatedCipher().c_str(), socket_->CipherSecretBits(),
                socket_->CipherTotalBits());
  session_->TlsDone(true, line);
  Pump();
}

}  // namespace qvn::smtp
