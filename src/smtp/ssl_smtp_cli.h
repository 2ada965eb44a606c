// Asynchronous SMTP client over a TCP socket with optional implicit TLS or required STARTTLS: Open
// (lookup, connect, TLS, greeting, HELO or EHLO [+ STARTTLS, TLS, EHLO] + AUTH PLAIN / AUTH LOGIN), Mail (MAIL FROM,
// RCPT TO, DATA and the data lines of its Message), Quit. Each request returns at once and ends with one
// OnRequestDone, posted through the owning thread's event loop. Every wait is bounded (Timeouts). Owner: the creating
// thread; only the start of a request may run on another thread while the owner waits. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mime/composer.h"
#include "mime/data_phase.h"
#include "net/event_target.h"
#include "net/event_timer.h"
#include "net/tls_client.h"
#include "smtp/reply_assembler.h"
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

  TSmtpDisplay OnDisplay;   // "> " command, "< " reply, data lines, "! " TLS lines
  TSmtpDisplay OnCommand;   // each command just before it is sent
  TSmtpDisplay OnResponse;  // each complete reply line
  TSmtpRequestDone OnRequestDone;
  TSmtpSessionEvent OnSessionConnected, OnSessionClosed;

  // Requests. Raise SmtpException "SMTP component not ready" (or "... already connected" for Open)
  // when they cannot start; no OnRequestDone follows then.
  void Open();
  void Mail();
  void Quit();
  // Appends the entries of the To, Cc and Bcc lists to RcptName.
  void AddRecipients(std::string_view to, std::string_view cc, std::string_view bcc);

  TSmtpState State() const { return state_; }
  const std::string& LastResponse() const { return lastResponse_; }
  const std::string& ErrorMessage() const { return errorMessage_; }
  bool Connected() const { return connected_; }
  bool ESmtpSupported() const { return esmtpSupported_; }
  int StatusCode() const { return statusCode_; }
  int RequestResult() const { return requestResult_; }
  TSmtpRequest RequestType() const { return requestType_; }
  net::TTlsClient& Socket() { return *socket_; }

 protected:
  bool HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) override;
  // An error escaped the client's own event handling: abort the session.
  void AbortComponent() override;

 private:
  enum Step : uint16_t {
    stepConnect = 1 << 0,
    stepHelo = 1 << 1,
    stepEhlo = 1 << 2,
    stepAuth = 1 << 3,
    stepMailFrom = 1 << 4,
    stepRcptTo = 1 << 5,
    stepData = 1 << 6,
    stepQuit = 1 << 7,
    stepStartTls = 1 << 8,
  };
  using Continuation = void (TSslSmtpCli::*)();

  // Engine.
  void CheckReady() const;
  void ExecCommand(TSmtpRequest request, const std::string& command, std::vector<int> okResponses,
                   Continuation continuation, unsigned timeoutMs, const char* what, const char* displayedAs = nullptr);
  void Display(const std::string& text);
  void SetErrorMessage();
  void SignalDone(int code);
  void StartOperation(TSmtpRequest request, uint16_t steps);
  void RunOperation();
  void FinishOperation();
  void FailFromException(const std::exception& e);
  void RunContinuation(Continuation continuation);
  // Ends the request now with `code` and `message`, aborting the connection without the closing
  // completing it, and dropping the remaining steps.
  void FailAndAbort(int code, const std::string& message);
  void ArmTimer(unsigned ms, const char* what);
  void TimedOut();
  // Fails the request in flight with `text` (a reply that cannot be read) and aborts the connection.
  void RejectReply(const char* text);
  void EvaluateReply(const std::string& line);

  // Socket events.
  void SocketDnsLookupDone(uint16_t error);
  void SocketSessionConnected(uint16_t error);
  // Connects to the next address of the lookup; past the last one the step fails with the last error.
  void ConnectNext();
  void SocketHandshakeDone(uint16_t error, bool& disconnect);
  // Starts the TLS handshake on the connected socket (implicit TLS, or after STARTTLS's 220).
  void BeginTls();
  void SocketDataAvailable();
  void SocketDataSent();
  void SocketSessionClosed(uint16_t error);

  // Steps.
  void StartStep(Step step);
  void ConnectStep();
  std::string GreetingName() const;
  void HeloStep();
  void EhloStep();
  void EhloDone();
  // Notes the extensions an EHLO reply line lists (only STARTTLS is looked for).
  void NoteEhloLine(const std::string& line, bool continuation);
  void StartTlsStep();
  void StartTlsReply();
  void AuthStep();
  void AuthDone();
  void AuthLoginUser();
  void AuthLoginPassword();
  void MailFromStep();
  void RcptToStep();
  void RcptNext();
  void RcptContinue();
  void DataStep();
  void DataPump();

  std::unique_ptr<net::TTlsClient> socket_;
  std::unique_ptr<net::TEventTimer> timer_;
  int requestDoneCode_ = 0;
  int connectNextCode_ = 0;             // the next address is tried from the loop, not from the socket's handler
  std::vector<std::string> addresses_;  // the lookup's addresses, tried in order within the connect time
  std::size_t nextAddress_ = 0;         // the index of the address to try next
  bool droppingAttempt_ = false;        // a refused attempt is being closed: its close is no news

  TSmtpState state_ = smtpReady;
  std::string lastResponse_;
  std::string errorMessage_;
  bool connected_ = false;
  bool esmtpSupported_ = false;
  int ehloLine_ = -1;             // lines of the EHLO reply under way; -1 when none is awaited
  bool startTlsOffered_ = false;  // the last EHLO reply listed STARTTLS
  bool upgrading_ = false;        // the handshake after STARTTLS is under way
  TSmtpRequest requestType_ = smtpOpen;
  bool requestDoneFlag_ = true;
  int requestResult_ = 0;
  int statusCode_ = 0;
  TReplyAssembler replies_;
  uint16_t stepSet_ = 0;
  Step currentStep_ = Step(0);
  int operationResult_ = 0;
  bool inOperation_ = false;
  bool operationNext_ = false;
  std::vector<int> okResponses_;
  Continuation stepContinuation_ = nullptr;
  const char* waitingFor_ = "";

  int itemCount_ = -1;  // the recipient under way

  // Data phase.
  std::optional<mime::TDataPhase> data_;
  bool pumpAttached_ = false;
  std::string wire_;
};

}  // namespace qvn::smtp
