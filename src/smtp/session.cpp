#include "smtp/session.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "mime/encoders.h"
#include "mime/header_lines.h"
#include "smtp/smtp_exception.h"
#include "smtp/smtp_text.h"

namespace qvn::smtp {
namespace {

// Message lines leave in blocks of about this size; each block's leaving re-arms the data wait.
constexpr std::size_t kDataBlockBytes = 16 * 1024;

const char kNotOffered[] = "500 STARTTLS not offered by the server";
const char kDataAfterStartTls[] = "500 Data after the STARTTLS reply: connection aborted";

}  // namespace

// The name a step is reported by when it succeeds; null for the first stages of AUTH LOGIN.
const char* TSmtpSession::StepName(Step step) {
  using S = Step;
  switch (step) {
    case S::kHelo:
      return "HELO";
    case S::kEhlo:
      return "EHLO";
    case S::kStartTls:
      return "STARTTLS";
    case S::kAuthPlain:
    case S::kAuthPassword:
      return "AUTH";
    case S::kMailFrom:
      return "MAIL FROM";
    case S::kRcptTo:
      return "RCPT TO";
    case S::kData:
      return "DATA";
    case S::kEndOfData:
      return "end of data";
    case S::kRset:
      return "RSET";
    case S::kQuit:
      return "QUIT";
    default:
      return nullptr;
  }
}

TSmtpSession::TSmtpSession(Settings settings) : settings_(std::move(settings)) {
  for (char& c : settings_.greetingName)
    if (c == ' ') c = '_';
}

void TSmtpSession::Begin(TSmtpRequest request) {
  if (busy_) throw SmtpException("SMTP component not ready");
  busy_ = true;
  request_ = request;
  result_ = 0;
  errorMessage_.clear();
}

void TSmtpSession::Open() {
  if (connected_ && !busy_) throw SmtpException("SMTP component already connected");
  Begin(smtpOpen);
  connected_ = true;
  esmtp_ = startTlsOffered_ = upgraded_ = tlsActive_ = false;
  replies_.Reset();
  if (settings_.tls == smtpTlsImplicit) return StartTls();
  step_ = Step::kGreeting;
  Arm(settings_.timeouts.connectMs, "the server's greeting");
}

void TSmtpSession::Mail(const std::string& from, const std::vector<std::string>& recipients,
                        mime::TMessageComposer& message, std::string_view hostName) {
  Begin(smtpMail);
  from_ = from;
  recipients_ = recipients;
  nextRecipient_ = 0;
  message_ = &message;
  hostName_ = hostName;
  mailFromAccepted_ = false;
  try {
    Send(Step::kMailFrom, "MAIL FROM:<" + mime::ParseMailbox(from_).address + ">", {250}, settings_.timeouts.commandMs,
         "the reply to MAIL FROM");
  } catch (const std::exception& e) {
    FailInternal(e);
  }
}

void TSmtpSession::Reset() {
  Begin(smtpRset);
  try {
    Send(Step::kRset, "RSET", {250}, settings_.timeouts.commandMs, "the reply to RSET");
  } catch (const std::exception& e) {
    FailInternal(e);
  }
}

void TSmtpSession::Quit() {
  if (busy_) throw SmtpException("SMTP component not ready");
  busy_ = true;
  request_ = smtpQuit;
  result_ = 0;  // the last request's error message stays
  if (!connected_) return Finish(0);
  Send(Step::kQuit, "QUIT", {221}, settings_.timeouts.commandMs, "the server to close the connection after QUIT");
}

void TSmtpSession::Send(Step step, const std::string& command, std::vector<int> ok, unsigned ms, const char* what,
                        const char* displayedAs) {
  if (!connected_) throw SmtpException("SMTP component not connected");
  // Address texts come from outside: a line break would let them inject commands.
  if (HasLineBreak(command)) throw SmtpException("SMTP command contains a line break");
  step_ = step;
  ok_ = std::move(ok);
  awaitingReply_ = true;
  Emit(EventKind::kCommand, command);
  Display("> " + (displayedAs ? std::string(displayedAs) : command));
  Arm(ms, what);
  output_ += command + "\r\n";
}

void TSmtpSession::Arm(unsigned ms, std::string what) {
  wait_.ms = ms;
  wait_.what = std::move(what);
  ++wait_.serial;
}

void TSmtpSession::Emit(EventKind kind, std::string text) { events_.push_back(Event{kind, std::move(text)}); }

std::string TSmtpSession::TakeOutput() { return std::exchange(output_, {}); }

std::vector<TSmtpSession::Event> TSmtpSession::TakeEvents() { return std::exchange(events_, {}); }

void TSmtpSession::Finish(int code) {
  busy_ = false;
  awaitingReply_ = false;
  step_ = Step::kNone;
  message_ = nullptr;
  data_.reset();
  Arm(0, "");
  // The outcome travels as 16 bits: a code beyond them must still read as a failure, never wrap to 0.
  if (code < 0 || code > kMaxResultCode) code = kMaxResultCode;
  events_.push_back(Event{EventKind::kDone, errorMessage_, request_, code});
}

void TSmtpSession::FailAndAbort(int code, const std::string& message) {
  statusCode_ = code;
  errorMessage_ = message;
  replies_.Reset();
  connected_ = false;
  Emit(EventKind::kAbort, "");
  Finish(request_ == smtpQuit ? 0 : code);
}

void TSmtpSession::FailInternal(const std::exception& e) {
  errorMessage_ = "500 Internal client error " + ExceptionClassName(e) + ": \"" + e.what() + "\"";
  Finish(500);
}

void TSmtpSession::StartTls() {
  Display("! Starting SSL handshake");
  step_ = Step::kTls;
  awaitingReply_ = false;
  Emit(EventKind::kStartTls, "");
  Arm(settings_.timeouts.tlsMs, "the TLS handshake");
}

void TSmtpSession::TlsDone(bool ok, const std::string& text) {
  if (step_ != Step::kTls) return;
  Display(text);
  if (!ok) {
    statusCode_ = 500;
    errorMessage_ = text;
    connected_ = false;
    Emit(EventKind::kAbort, "");
    return Finish(500);
  }
  tlsActive_ = true;
  Emit(EventKind::kStepDone, "TLS");
  if (settings_.tls == smtpTlsStartTls) {
    // Nothing the server said before the handshake counts any more: greet again over TLS.
    upgraded_ = true;
    return Ehlo();
  }
  step_ = Step::kGreeting;
  Arm(settings_.timeouts.connectMs, "the server's greeting");
}

void TSmtpSession::Received(std::string_view bytes) {
  while (!bytes.empty() && connected_) {
    const std::size_t n = std::min(bytes.size(), std::size_t(replies_.Room()));
    std::memcpy(replies_.Space(), bytes.data(), n);
    replies_.Commit(int(n));
    bytes.remove_prefix(n);
    std::string line;
    for (;;) {
      TReplyAssembler::Result result = replies_.Next(line);
      if (result == TReplyAssembler::kNeedMore) break;
      if (result == TReplyAssembler::kLineTooLong) return RejectReply("500 Reply line too long");
      if (result == TReplyAssembler::kReplyTooLong) return RejectReply("500 Reply too long");
      OnLine(line);
      if (!connected_ || step_ == Step::kTls) return;  // what follows is not for this reply
    }
  }
}

void TSmtpSession::RejectReply(const char* text) {
  replies_.Reset();
  Display("! " + std::string(text));
  if (busy_) return FailAndAbort(500, text);
  connected_ = false;
  Emit(EventKind::kAbort, "");
}

void TSmtpSession::OnLine(const std::string& line) {
  Emit(EventKind::kReply, line);
  Display("< " + line);
  const ReplyCode reply = ParseReplyCode(line);
  if (step_ == Step::kGreeting) {
    if (reply.continuation) return;
    statusCode_ = reply.code;
    if (reply.code != 220 || !FitsProtocol(reply)) {
      if (errorMessage_.empty()) errorMessage_ = line;
      replies_.Reset();
      connected_ = false;
      Emit(EventKind::kClose, "");
      return Finish(FitsProtocol(reply) ? reply.code : ReplyStatus(reply));
    }
    Emit(EventKind::kStepDone, "greeting");
    return AfterGreeting();
  }
  if (!awaitingReply_) return;
  statusCode_ = reply.code;
  if (ehloLine_ >= 0) NoteEhloLine(line, reply.continuation);
  if (reply.continuation) return;
  statusCode_ = ReplyStatus(reply);
  // A code that cannot be an SMTP reply code is a protocol error, whatever the command accepts.
  const bool ok = FitsProtocol(reply) && std::find(ok_.begin(), ok_.end(), statusCode_) != ok_.end();
  result_ = ok ? 0 : statusCode_;
  if (!ok && errorMessage_.empty()) errorMessage_ = line;
  awaitingReply_ = false;
  try {
    OnFinalReply();
  } catch (const std::exception& e) {
    FailInternal(e);
  }
}

void TSmtpSession::NoteEhloLine(const std::string& line, bool continuation) {
  // The first line names the server; each further one an extension keyword, then its parameters.
  if (ehloLine_++ > 0 && line.size() > 4 && line.compare(0, 3, "250") == 0) {
    const std::size_t end = line.find(' ', 4);
    std::string keyword = line.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    for (char& c : keyword)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (keyword == "STARTTLS") startTlsOffered_ = true;
  }
  if (!continuation) ehloLine_ = -1;
}

void TSmtpSession::AfterGreeting() {
  // EHLO when AUTH or STARTTLS needs it; HELO otherwise.
  if (settings_.auth == smtpAuthNone && settings_.tls != smtpTlsStartTls && !settings_.greetWithEhlo) return Helo();
  Ehlo();
}

void TSmtpSession::Helo() {
  Send(Step::kHelo, "HELO " + settings_.greetingName, {250}, settings_.timeouts.commandMs, "the reply to HELO");
}

void TSmtpSession::Ehlo() {
  startTlsOffered_ = false;
  ehloLine_ = 0;
  Send(Step::kEhlo, "EHLO " + settings_.greetingName, {250}, settings_.timeouts.commandMs, "the reply to EHLO");
}

void TSmtpSession::AfterEhlo() {
  if (settings_.tls == smtpTlsStartTls && !upgraded_) {
    if (!startTlsOffered_) {
      // No fall-back to plain text: the password would leave unprotected.
      statusCode_ = 500;
      if (errorMessage_.empty()) errorMessage_ = kNotOffered;
      Display("! " + std::string(kNotOffered));
      return Finish(500);
    }
    return Send(Step::kStartTls, "STARTTLS", {220}, settings_.timeouts.commandMs, "the reply to STARTTLS");
  }
  if (settings_.auth == smtpAuthNone) return Finish(0);
  if (settings_.auth == smtpAuthPlain) {
    std::string token = settings_.username;
    token += '\0';
    token += settings_.authorizationFrom.empty() ? settings_.username : settings_.authorizationFrom;
    token += '\0';
    token += settings_.password;
    // The token carries the password: the trace shows it masked.
    return Send(Step::kAuthPlain, "AUTH PLAIN " + mime::EncodeBase64Text(token), {235}, settings_.timeouts.commandMs,
                "the reply to AUTH PLAIN", "AUTH PLAIN ****");
  }
  Send(Step::kAuthLogin, "AUTH LOGIN", {334}, settings_.timeouts.commandMs, "the reply to AUTH LOGIN");
}

void TSmtpSession::OnFinalReply() {
  const TSmtpTimeouts& t = settings_.timeouts;
  if (step_ != Step::kQuit) Arm(0, "");
  if (result_ != 0) {
    // A refused EHLO falls back to HELO, without AUTH (never when STARTTLS is required).
    if (step_ == Step::kEhlo && settings_.tls != smtpTlsStartTls) return Helo();
    if (step_ != Step::kQuit) return Finish(result_);
  } else if (const char* name = StepName(step_)) {
    Emit(EventKind::kStepDone, name);
  }
  switch (step_) {
    case Step::kEhlo:
      esmtp_ = true;
      return AfterEhlo();
    case Step::kStartTls:
      // Bytes after the 220 were sent before the handshake, in clear text: taken as replies of the
      // protected session they would let anyone on the path answer for the server.
      if (!replies_.Empty()) {
        Display("! " + std::string(kDataAfterStartTls));
        return FailAndAbort(500, kDataAfterStartTls);
      }
      esmtp_ = startTlsOffered_ = false;  // everything learnt before TLS could have been forged
      return StartTls();
    case Step::kAuthLogin:
      return Send(Step::kAuthUser, mime::EncodeBase64Text(settings_.username), {334}, t.commandMs,
                  "the reply to the AUTH LOGIN user name");
    case Step::kAuthUser:
      return Send(Step::kAuthPassword, mime::EncodeBase64Text(settings_.password), {235}, t.commandMs,
                  "the reply to the AUTH LOGIN password", "****");
    case Step::kMailFrom:
      mailFromAccepted_ = true;
      [[fallthrough]];
    case Step::kRcptTo:
      if (nextRecipient_ < recipients_.size()) return Rcpt();
      if (recipients_.empty()) throw SmtpException("RcptName list is empty");
      data_.emplace(*message_, hostName_, std::time(nullptr));
      return Send(Step::kData, "DATA", {354}, t.dataInitMs, "the reply to DATA");
    case Step::kData:
      return Pump();
    case Step::kQuit:
      // Completion waits for the server to close; the QUIT wait still bounds it. Over TLS many servers
      // close only after the client's close_notify, so the session ends TLS itself.
      step_ = Step::kQuitClose;
      if (tlsActive_) Emit(EventKind::kClose, "");
      return;
    default:  // HELO, AUTH PLAIN, the AUTH LOGIN password, the end of data, RSET
      return Finish(0);
  }
}

void TSmtpSession::Rcpt() {
  const std::string& recipient = recipients_[nextRecipient_++];
  Send(Step::kRcptTo, "RCPT TO:<" + mime::ParseMailbox(recipient).address + ">", {250, 251},
       settings_.timeouts.commandMs, "the reply to RCPT TO");
}

void TSmtpSession::Pump() {
  step_ = Step::kDataLines;
  std::string block;
  auto display = [this](std::string_view piece) {
    if (settings_.trace) Display("> " + std::string(piece));
  };
  data_->Fill(block, kDataBlockBytes, display);
  if (!block.empty()) {
    output_ += block;
    return Arm(settings_.timeouts.dataBlockMs, "the message data to be sent");
  }
  Send(Step::kEndOfData, std::string(mime::kEndOfData), {250}, settings_.timeouts.dataEndMs,
       "the reply to the end of data");
}

void TSmtpSession::DataSent() {
  if (step_ != Step::kDataLines) return;
  try {
    Pump();
  } catch (const std::exception& e) {
    FailInternal(e);
  }
}

void TSmtpSession::Closed() {
  if (!connected_) return;
  connected_ = false;
  replies_.Reset();
  if (!busy_) return;
  if (request_ == smtpQuit) return Finish(0);
  // The final "." went out and its reply is awaited: the server may have taken the letter.
  const bool afterEndOfData = step_ == Step::kEndOfData && awaitingReply_;
  if (result_ == 0) result_ = 10004;
  if (errorMessage_.empty()) {
    errorMessage_ = afterEndOfData
                        ? "connection closed by the server after the message was sent: it may have been delivered"
                        : "connection closed by the server";
  }
  Finish(result_);
}

void TSmtpSession::TimedOut() {
  if (!busy_ || wait_.ms == 0) return;
  const std::string message = "10060 Connection timed out waiting for " + wait_.what;
  Display("! " + message);
  FailAndAbort(10060, message);
}

}  // namespace qvn::smtp
