// The SMTP dialogue of one connection as a machine with no I/O: no socket, timer or loop. Its driver
// connects (and, for implicit TLS, does the handshake when told), hands it the server's bytes
// (Received), sends what it asks for (TakeOutput), keeps one timer for the wait it names (CurrentWait),
// and acts on its events: trace lines, commands and replies, "start TLS now", "close" or "abort the
// connection", and each request's outcome. Requests: Open (greeting, EHLO or HELO with the fall-back,
// STARTTLS, AUTH PLAIN or LOGIN), Mail (MAIL FROM, RCPT TO for each recipient, DATA, the message's data
// lines in blocks, the end of data), Reset (RSET, which ends a failed transaction so that another Mail can
// follow on the same connection), Quit (QUIT, then the server's close). One request at a time; each ends
// with exactly one kDone event. Owner: its driver, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/composer.h"
#include "mime/data_phase.h"
#include "smtp/reply_assembler.h"
#include "smtp/smtp_timeouts.h"
#include "smtp/smtp_types.h"

namespace qvn::smtp {

class TSmtpSession {
 public:
  struct Settings {
    std::string greetingName;  // HELO / EHLO argument; its spaces are sent as "_"
    TSmtpAuthType auth = smtpAuthNone;
    TSmtpTlsType tls = smtpTlsNone;
    std::string username, password;
    std::string authorizationFrom;  // AUTH PLAIN's second field when set (else the user name)
    TSmtpTimeouts timeouts;
    // EHLO even when neither AUTH nor STARTTLS needs it (a check that lists the server's extensions).
    bool greetWithEhlo = false;
    // Trace lines (kDisplay) are made; off when nobody shows them, which spares a string a data line.
    bool trace = true;
  };

  enum class EventKind {
    kDisplay,   // a trace line: "> " command, "< " reply, data lines, "! " notes, TLS lines
    kCommand,   // a command just before it is sent (secrets unmasked: for the driver's own use)
    kReply,     // one complete reply line
    kStartTls,  // start the TLS handshake on the connection now, then call TlsDone
    kClose,     // close the connection in order (TLS close_notify first); Closed follows
    kAbort,     // drop the connection now; no Closed is expected
    kStepDone,  // a step succeeded: `text` names it ("TLS", "greeting", "HELO", "EHLO", "STARTTLS", "AUTH",
                // "MAIL FROM", "RCPT TO" for each recipient, "DATA", "end of data", "RSET", "QUIT")
    kDone,      // the request's outcome: `request`, `code` (0 success), `text` its error message
  };
  struct Event {
    EventKind kind;
    std::string text;
    TSmtpRequest request = smtpOpen;
    int code = 0;
  };
  // The one wait under way: `ms` after it began (0: nothing awaited); `serial` changes with each new wait.
  struct Wait {
    unsigned ms = 0;
    std::string what;
    std::uint64_t serial = 0;
  };

  explicit TSmtpSession(Settings settings);

  // Requests. Open begins once the connection is up; Mail sends `message` (used until its kDone) from
  // `from` to each of `recipients`; Reset sends RSET (after a failed Mail, before the next one); Quit ends
  // the session. A request made while another runs raises SmtpException "SMTP component not ready".
  void Open();
  void Mail(const std::string& from, const std::vector<std::string>& recipients, mime::TMessageComposer& message,
            std::string_view hostName);
  void Reset();
  void Quit();
  // The waits of the requests to come.
  void SetTimeouts(const TSmtpTimeouts& timeouts) { settings_.timeouts = timeouts; }

  // What the driver saw.
  void Received(std::string_view bytes);
  // The handshake kStartTls asked for ended: `text` is the line to show on success ("Secure connection
  // with ..."), or the failure's message.
  void TlsDone(bool ok, const std::string& text);
  void DataSent();  // a block of message data handed out by TakeOutput has left
  void Closed();    // the connection was closed (by the server, or after kClose)
  void TimedOut();  // CurrentWait passed

  std::string TakeOutput();
  std::vector<Event> TakeEvents();
  const Wait& CurrentWait() const { return wait_; }
  bool Connected() const { return connected_; }
  // The data block just handed out by TakeOutput is the message's last: DataSent would add only the
  // end-of-data line, so a driver may call it at once and send both together.
  bool LastDataBlockTaken() const { return step_ == Step::kDataLines && data_ && data_->Done(); }
  bool ESmtpSupported() const { return esmtp_; }
  int StatusCode() const { return statusCode_; }
  const std::string& ErrorMessage() const { return errorMessage_; }
  // Whether the server accepted the MAIL FROM of the last Mail request. Until it has, the server has not
  // begun the letter, so a letter that failed before can safely go out on another connection.
  bool MailFromAccepted() const { return mailFromAccepted_; }

 private:
  enum class Step {
    kNone,
    kTls,
    kGreeting,
    kHelo,
    kEhlo,
    kStartTls,
    kAuthPlain,
    kAuthLogin,
    kAuthUser,
    kAuthPassword,
    kMailFrom,
    kRcptTo,
    kData,
    kDataLines,
    kEndOfData,
    kRset,
    kQuit,
    kQuitClose
  };

  // The name a step is reported by when it succeeds; null for the first stages of AUTH LOGIN.
  static const char* StepName(Step step);
  void Begin(TSmtpRequest request);
  // Sends a command and awaits its reply. Raises SmtpException for a command with a line break or
  // without a connection.
  void Send(Step step, const std::string& command, std::vector<int> ok, unsigned ms, const char* what,
            const char* displayedAs = nullptr);
  void Arm(unsigned ms, std::string what);
  void Emit(EventKind kind, std::string text);
  void Display(const std::string& text) {
    if (settings_.trace) Emit(EventKind::kDisplay, text);
  }
  void Finish(int code);
  // Ends the request with `code` and `message` and drops the connection (a reply that cannot be
  // read, a timeout, an abort).
  void FailAndAbort(int code, const std::string& message);
  // Ends the request with "500 Internal client error <class>: "<text>"", the connection kept.
  void FailInternal(const std::exception& e);
  void StartTls();
  void RejectReply(const char* text);
  void OnLine(const std::string& line);
  // Notes the extensions an EHLO reply line lists (only STARTTLS is looked for).
  void NoteEhloLine(const std::string& line, bool continuation);
  void OnFinalReply();
  void AfterGreeting();
  void Helo();
  void Ehlo();
  void AfterEhlo();
  void Rcpt();
  void Pump();

  Settings settings_;
  TReplyAssembler replies_;
  std::string output_;
  std::vector<Event> events_;
  Wait wait_;

  bool busy_ = false;
  TSmtpRequest request_ = smtpOpen;
  Step step_ = Step::kNone;
  std::vector<int> ok_;
  int result_ = 0;  // of the step under way: 0, or the code that failed it
  std::string errorMessage_;
  int statusCode_ = 0;
  bool connected_ = false;
  bool esmtp_ = false;
  bool startTlsOffered_ = false;
  bool upgraded_ = false;   // STARTTLS's handshake is done: EHLO again, no fall-back
  bool tlsActive_ = false;  // the connection speaks TLS
  bool awaitingReply_ = false;
  bool mailFromAccepted_ = false;
  int ehloLine_ = -1;  // lines of the EHLO reply so far; -1 when none is awaited

  std::string from_;
  std::vector<std::string> recipients_;
  std::size_t nextRecipient_ = 0;
  std::optional<mime::TDataPhase> data_;
  mime::TMessageComposer* message_ = nullptr;
  std::string hostName_;  // for the Message-ID
};

}  // namespace qvn::smtp
