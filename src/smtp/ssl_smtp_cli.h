// Asynchronous SMTP client: the driver of a TSmtpSession over a TLS-capable TCP socket and a timer. Open
// looks the host up, connects to each address in turn, then lets the session run the dialogue (TLS,
// greeting, HELO or EHLO [+ STARTTLS, TLS, EHLO] + AUTH PLAIN / AUTH LOGIN); Mail (MAIL FROM, RCPT TO,
// DATA and the data lines of its Message); Reset (RSET); Quit. Each request returns at once and ends with one
// OnRequestDone, posted through the owning thread's event loop. Every wait is bounded (Timeouts). Owner: the creating
// thread; only the start of a request may run on another thread while the owner waits. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mime/composer.h"
#include "net/event_target.h"
#include "net/event_timer.h"
#include "net/tls_client.h"
#include "smtp/session.h"
#include "smtp/smtp_exception.h"
#include "smtp/smtp_timeouts.h"
#include "smtp/smtp_types.h"

namespace qvn::smtp {

class TSslSmtpCli : public net::TEventTarget {
 public:
  using TSmtpDisplay = std::function<void(TSslSmtpCli& sender, const std::string& msg)>;
  using TSmtpRequestDone = std::function<void(TSslSmtpCli& sender, TSmtpRequest rqType, uint16_t errorCode)>;
  using TSmtpSessionEvent = std::function<void(TSslSmtpCli& sender, uint16_t errorCode)>;

  TSslSmtpCli();
  ~TSslSmtpCli() override;

  // Session settings.
  std::string Host;
  std::string Port = "smtp";
  std::string SignOn;  // name for HELO / EHLO; empty: the local host name
  std::string Username;
  std::string Password;
  TSmtpAuthType AuthType = smtpAuthNone;
  TSmtpTlsType TlsType = smtpTlsNone;
  TSmtpTimeouts Timeouts;
  // Envelope: the sender's address is taken from FromName, one RCPT TO per RcptName entry.
  std::string FromName;
  std::vector<std::string> RcptName;
  // The message the next Mail sends (its data lines come from mime::TDataPhase).
  mime::TMessageComposer Message;

  net::TTlsContext* TlsContext() const { return socket_->TlsContext(); }
  void SetTlsContext(net::TTlsContext* context) { socket_->SetTlsContext(context); }
  // The Message's charset. Raises SmtpException "Charset \"<value>\" is not supported" (the system
  // charset is kept).
  void SetCharSet(std::string_view value);

  TSmtpDisplay OnDisplay;  // "> " command, "< " reply, data lines, "! " connection and TLS lines
  TSmtpDisplay OnCommand;  // each command just before it is sent
  TSmtpRequestDone OnRequestDone;

  // Requests. Raise SmtpException "SMTP component not ready" (or "... already connected" for Open)
  // when they cannot start; no OnRequestDone follows then.
  void Open();
  void Mail();
  void Reset();
  void Quit();
  // Appends the entries of the To, Cc and Bcc lists to RcptName.
  void AddRecipients(std::string_view to, std::string_view cc, std::string_view bcc);

  TSmtpState State() const { return state_; }
  const std::string& ErrorMessage() const { return errorMessage_; }
  bool Connected() const { return connected_; }
  bool ESmtpSupported() const { return session_ && session_->ESmtpSupported(); }
  int StatusCode() const { return statusCode_; }
  // Whether the server accepted the last Mail's MAIL FROM (TSmtpSession::MailFromAccepted).
  bool MailFromAccepted() const { return session_ && session_->MailFromAccepted(); }

 protected:
  bool HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) override;
  // An error escaped the client's own event handling: abort the session.
  void AbortComponent() override;

 private:
  void CheckReady() const;
  void Display(const std::string& text);
  // A new session for the connection just made, with the settings as they are now.
  void NewSession();
  // Sends what the session asks for, acts on its events and arms the timer for its wait.
  void Pump();
  // Ends the request: OnRequestDone is posted through the loop.
  void Done(int code);
  void TimedOut();

  // Socket events.
  void SocketDnsLookupDone(uint16_t error);
  void SocketSessionConnected(uint16_t error);
  // Connects to the next address of the lookup; past the last one the request fails with the last error.
  void ConnectNext();
  void BeginTls();
  void SocketHandshakeDone(uint16_t error, bool& disconnect);
  void SocketDataAvailable();
  void SocketSessionClosed(uint16_t error);
  // Drops the connection without its close being news for the session.
  void Abort();
  // The local host name, asked of the system once per client: every letter's Message-ID carries it.
  const std::string& HostName();

  std::unique_ptr<net::TTlsClient> socket_;
  std::unique_ptr<net::TEventTimer> timer_;
  std::unique_ptr<TSmtpSession> session_;  // the dialogue of the current connection
  int requestDoneCode_ = 0;
  int connectNextCode_ = 0;             // the next address is tried from the loop, not from the socket's handler
  std::vector<std::string> addresses_;  // the lookup's addresses, tried in order within the connect time
  std::size_t nextAddress_ = 0;         // the index of the address to try next
  bool dropping_ = false;               // a connection is being dropped on purpose: its close is no news
  std::uint64_t waitSerial_ = 0;        // the session's wait the timer is armed for
  std::string hostName_;                // HostName's answer; empty until first asked

  TSmtpState state_ = smtpReady;
  TSmtpRequest requestType_ = smtpOpen;
  std::string errorMessage_;
  bool connected_ = false;
  int statusCode_ = 0;
};

}  // namespace qvn::smtp
