// Request engine of TSslSmtpCli: sending commands, assembling and evaluating replies, completion,
// multi-step operations, lost connections, timeouts and aborts.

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
  socket_->OnDataSent = [this](net::TTcpClient&, uint16_t) { SocketDataSent(); };
  socket_->OnTlsHandshakeDone = [this](net::TTlsClient&, uint16_t error, const net::TX509Base&, bool& disconnect) {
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
  if (state_ != smtpReady && state_ != smtpInternalReady) throw SmtpException("SMTP component not ready");
}

void TSslSmtpCli::Display(const std::string& text) {
  if (OnDisplay) OnDisplay(*this, text);
}

void TSslSmtpCli::ExecCommand(TSmtpRequest request, const std::string& command, std::vector<int> okResponses,
                              Continuation continuation, unsigned timeoutMs, const char* what,
                              const char* displayedAs) {
  CheckReady();
  if (!connected_) throw SmtpException("SMTP component not connected");
  // Address texts come from outside: a line break would let them inject commands.
  if (HasLineBreak(command)) throw SmtpException("SMTP command contains a line break");
  if (!inOperation_) requestType_ = request;
  okResponses_ = std::move(okResponses);
  requestDoneFlag_ = false;
  stepContinuation_ = continuation;
  state_ = smtpWaitingResponse;
  if (OnCommand) OnCommand(*this, command);
  Display("> " + (displayedAs ? std::string(displayedAs) : command));
  ArmTimer(timeoutMs, what);
  if (socket_->State() == net::wsConnected) socket_->SendText(command + "\r\n");
}

void TSslSmtpCli::SetErrorMessage() {
  if (errorMessage_.empty()) errorMessage_ = lastResponse_;
}

void TSslSmtpCli::SignalDone(int code) {
  if (requestDoneFlag_) return;
  requestDoneFlag_ = true;
  if (operationNext_) {
    if (state_ != smtpAbort) state_ = smtpInternalReady;
    RunOperation();
    return;
  }
  state_ = smtpReady;
  inOperation_ = false;
  timer_->Stop();
  // The event carries 16 bits: a code beyond them must still read as a failure, never wrap to 0.
  if (code < 0 || code > kMaxResultCode) code = kMaxResultCode;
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
  state_ = smtpAbort;
  try {
    socket_->Abort();
  } catch (const std::exception&) {
  }
  state_ = smtpReady;
}

void TSslSmtpCli::StartOperation(TSmtpRequest request, uint16_t steps) {
  if (connected_ && (steps & stepConnect)) throw SmtpException("SMTP component already connected");
  CheckReady();
  requestType_ = request;
  requestResult_ = 0;
  stepSet_ = steps;
  currentStep_ = Step(0);
  operationResult_ = 0;
  inOperation_ = true;
  lastResponse_.clear();
  errorMessage_.clear();
  RunOperation();
}

void TSslSmtpCli::RunOperation() {
  operationNext_ = true;
  if (requestResult_ != 0) {
    if (currentStep_ == stepEhlo && TlsType != smtpTlsStartTls) {
      stepSet_ = stepHelo;  // EHLO refused: greet with HELO, without AUTH (never without a required STARTTLS)
    } else {
      operationResult_ = requestResult_;
      stepSet_ = (stepSet_ & stepQuit) && currentStep_ != stepQuit ? stepQuit : 0;
    }
  }
  static constexpr Step kOrder[] = {stepConnect,  stepHelo,   stepEhlo, stepStartTls, stepAuth,
                                    stepMailFrom, stepRcptTo, stepData, stepQuit};
  for (Step step : kOrder) {
    if (!(stepSet_ & step)) continue;
    if (state_ == smtpAbort) {
      operationResult_ = requestResult_ = 426;
      errorMessage_ = "426 Operation aborted.";
      break;
    }
    stepSet_ &= uint16_t(~step);
    currentStep_ = step;
    try {
      StartStep(step);
      return;
    } catch (const std::exception& e) {
      FailFromException(e);
      return;
    }
  }
  FinishOperation();
}

void TSslSmtpCli::FinishOperation() {
  stepSet_ = 0;
  operationNext_ = false;
  requestDoneFlag_ = false;
  SignalDone(operationResult_);
}

void TSslSmtpCli::FailFromException(const std::exception& e) {
  operationResult_ = requestResult_ = 500;
  errorMessage_ = "500 Internal client error " + ExceptionClassName(e) + ": \"" + e.what() + "\"";
  FinishOperation();
}

void TSslSmtpCli::RunContinuation(Continuation continuation) {
  try {
    (this->*continuation)();
  } catch (const std::exception& e) {
    // A step started from a reply failed before anything was sent: end the operation as a step would.
    if (inOperation_) {
      FailFromException(e);
    } else {
      requestResult_ = 500;
      errorMessage_ = "500 Internal client error " + ExceptionClassName(e) + ": \"" + e.what() + "\"";
      SignalDone(500);
    }
  }
}

void TSslSmtpCli::FailAndAbort(int code, const std::string& message) {
  statusCode_ = code;
  requestResult_ = code;
  upgrading_ = false;
  lastResponse_ = message;
  errorMessage_ = message;
  bool wasDone = requestDoneFlag_;
  requestDoneFlag_ = true;  // the closing must not complete the request
  try {
    socket_->Abort();
  } catch (const std::exception&) {
  }
  connected_ = false;
  requestDoneFlag_ = wasDone;
  replies_.Reset();
  operationNext_ = false;
  stepSet_ = 0;
  operationResult_ = code;
  SignalDone(requestType_ == smtpQuit ? 0 : code);
}

void TSslSmtpCli::ArmTimer(unsigned ms, const char* what) {
  waitingFor_ = what;
  timer_->Start(ms);
}

void TSslSmtpCli::TimedOut() {
  if (requestDoneFlag_) return;  // nothing is waited for
  std::string message = "10060 Connection timed out waiting for " + std::string(waitingFor_);
  Display("! " + message);
  FailAndAbort(10060, message);
}

void TSslSmtpCli::RejectReply(const char* text) {
  replies_.Reset();
  lastResponse_ = text;
  Display("! " + lastResponse_);
  if (!requestDoneFlag_) {
    FailAndAbort(500, lastResponse_);
    return;
  }
  try {
    socket_->Abort();
  } catch (const std::exception&) {
  }
}

void TSslSmtpCli::SocketDataAvailable() {
  int n = socket_->Receive(replies_.Space(), replies_.Room());
  if (n <= 0) return;
  replies_.Commit(n);
  std::string line;
  for (;;) {
    TReplyAssembler::Result result = replies_.Next(line);
    if (result == TReplyAssembler::kNeedMore) return;
    if (result == TReplyAssembler::kLineTooLong) return RejectReply("500 Reply line too long");
    if (result == TReplyAssembler::kReplyTooLong) return RejectReply("500 Reply too long");
    lastResponse_ = line;
    if (OnResponse) OnResponse(*this, line);
    if (state_ == smtpWaitingBanner) {
      Display("< " + line);
      ReplyCode reply = ParseReplyCode(line);
      if (reply.continuation) continue;
      statusCode_ = reply.code;
      if (reply.code != 220 || !FitsProtocol(reply)) {
        SetErrorMessage();
        requestResult_ = FitsProtocol(reply) ? reply.code : ReplyStatus(reply);
        replies_.Reset();
        socket_->Close();
        return;
      }
      state_ = smtpConnected;
      timer_->Stop();
      if (OnSessionConnected) OnSessionConnected(*this, 0);
      SignalDone(0);
    } else if (state_ == smtpWaitingResponse) {
      EvaluateReply(line);
    } else {
      Display("< " + line);
    }
  }
}

void TSslSmtpCli::EvaluateReply(const std::string& line) {
  Display("< " + line);
  ReplyCode reply = ParseReplyCode(line);
  statusCode_ = reply.code;
  if (ehloLine_ >= 0) NoteEhloLine(line, reply.continuation);
  if (reply.continuation) return;
  statusCode_ = ReplyStatus(reply);
  bool ok;
  if (!FitsProtocol(reply)) {
    ok = false;  // not an SMTP reply code: a protocol error, whatever the command accepts
  } else if (okResponses_.empty()) {
    ok = statusCode_ < 500;
  } else {
    ok = false;
    for (int code : okResponses_) ok = ok || code == statusCode_;
  }
  if (ok) {
    requestResult_ = 0;
  } else {
    requestResult_ = statusCode_;
    SetErrorMessage();
  }
  if (stepContinuation_) {
    timer_->Stop();
    Continuation continuation = stepContinuation_;
    stepContinuation_ = nullptr;
    RunContinuation(continuation);
  } else if (requestType_ == smtpQuit && connected_) {
    // Completion waits for the server to close the connection; the QUIT timer still bounds the wait.
    // Over TLS many servers close only after the client's close_notify, so the client ends TLS itself.
    if (socket_->TlsEnable()) socket_->Close();
  } else {
    timer_->Stop();
    SignalDone(requestResult_);
  }
}

void TSslSmtpCli::SocketSessionClosed(uint16_t error) {
  if (droppingAttempt_) return;
  // The final "." went out and its reply is awaited: the server may have taken the letter.
  const bool afterEndOfData =
      currentStep_ == stepData && data_ && data_->Done() && !pumpAttached_ && state_ == smtpWaitingResponse;
  connected_ = false;
  upgrading_ = false;
  pumpAttached_ = false;
  replies_.Reset();
  if (OnSessionClosed) OnSessionClosed(*this, error);
  if (requestType_ == smtpQuit) {
    SignalDone(0);
    return;
  }
  if (!requestDoneFlag_ && requestResult_ == 0) requestResult_ = 10004;
  if (!requestDoneFlag_ && errorMessage_.empty()) {
    errorMessage_ = afterEndOfData
                        ? "connection closed by the server after the message was sent: it may have been delivered"
                        : "connection closed by the server";
  }
  SignalDone(10004);
}

}  // namespace qvn::smtp
