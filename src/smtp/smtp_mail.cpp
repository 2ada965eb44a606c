// Mail and Quit of TSslSmtpCli: MAIL FROM, RCPT TO for each recipient, DATA, the message lines, the
// end-of-data line; QUIT waiting for the server's close.
#include <cstring>
#include <ctime>

#include "mime/header_lines.h"
#include "net/socket_errors.h"
#include "smtp/smtp_text.h"
#include "smtp/ssl_smtp_cli.h"

namespace qvn::smtp {
namespace {

// Lines are queued in blocks of about this size; each block's leaving re-arms the data timer.
constexpr size_t kDataBlockBytes = 16 * 1024;

}  // namespace

void TSslSmtpCli::Mail() { StartOperation(smtpMail, stepMailFrom | stepRcptTo | stepData); }

void TSslSmtpCli::MailFromStep() {
  ExecCommand(smtpMailFrom, "MAIL FROM:<" + mime::ParseMailbox(FromName).address + ">", {250}, nullptr,
              Timeouts.commandMs, "the reply to MAIL FROM");
}

void TSslSmtpCli::RcptToStep() {
  if (RcptName.empty()) throw SmtpException("RcptName list is empty");
  itemCount_ = -1;
  RcptNext();
}

void TSslSmtpCli::RcptNext() {
  if (itemCount_ >= 0 && requestResult_ != 0) return SignalDone(requestResult_);
  ++itemCount_;
  Continuation next = size_t(itemCount_) + 1 < RcptName.size() ? &TSslSmtpCli::RcptContinue : nullptr;
  ExecCommand(smtpRcptTo, "RCPT TO:<" + mime::ParseMailbox(RcptName[size_t(itemCount_)]).address + ">", {250, 251},
              next, Timeouts.commandMs, "the reply to RCPT TO");
}

void TSslSmtpCli::RcptContinue() {
  state_ = smtpInternalReady;
  RcptNext();
}

void TSslSmtpCli::DataStep() {
  if (SendMode == smtpToStream) throw SmtpException("SendMode smtpToStream needs a stream, and there is none");
  std::time_t now = std::time(nullptr);
  PrepareMessage(now);
  headerLines_ = BuildHeaderBlock(net::LocalHostName(), now);
  bodyLineNumber_ = 0;
  moreLines_ = true;
  itemCount_ = -1;
  dataLinesDone_ = false;
  ExecCommand(smtpData, "DATA", {354}, &TSslSmtpCli::DataPump, Timeouts.dataInitMs, "the reply to DATA");
}

void TSslSmtpCli::DataPump() {
  if (requestResult_ != 0) return SignalDone(requestResult_);
  pumpAttached_ = false;
  if (!connected_) return;  // the closing completes the step
  state_ = smtpInternalReady;
  wire_.clear();
  char line[kLineBufferSize];
  auto display = [this](std::string_view piece) {
    if (OnDisplay) Display("> " + std::string(piece));
  };
  while (!dataLinesDone_ && wire_.size() < kDataBlockBytes) {
    ++itemCount_;
    if (itemCount_ < int(headerLines_.size())) {
      const std::string& header = headerLines_[size_t(itemCount_)];
      size_t n = std::min(header.size(), size_t(kLineBufferSize - 1));
      std::memcpy(line, header.data(), n);
      line[n] = '\0';
      FilterHeaderLine(line, kLineBufferSize);
      line[kLineBufferSize - 1] = '\0';
      AppendDataLines(line, wire_, true, display);
      continue;
    }
    if (moreLines_) {
      ++bodyLineNumber_;
      line[0] = '\0';
      try {
        moreLines_ = NextBodyLine(line, kLineBufferSize - 2);
      } catch (const std::exception&) {
        moreLines_ = false;  // a failing body source ends the body; the message still goes out
      }
      if (AbortRequested()) return FailAndAbort(426, "426 Operation aborted.");
      if (!connected_) return;
      if (moreLines_) {
        line[kLineBufferSize - 1] = '\0';
        AppendDataLines(line, wire_, false, display);
        continue;
      }
    }
    dataLinesDone_ = true;
  }
  if (!wire_.empty()) {
    pumpAttached_ = true;
    ArmTimer(Timeouts.dataBlockMs, "the message data to be sent");
    socket_->Send(wire_.data(), int(wire_.size()));
    return;
  }
  ExecCommand(smtpData, ".", {250}, nullptr, Timeouts.dataEndMs, "the reply to the end of data");
}

void TSslSmtpCli::SocketDataSent() {
  if (!pumpAttached_) return;
  state_ = smtpInternalReady;
  RunContinuation(&TSslSmtpCli::DataPump);
}

void TSslSmtpCli::Quit() {
  CheckReady();
  currentStep_ = stepQuit;
  if (connected_) {
    ExecCommand(smtpQuit, "QUIT", {221}, nullptr, Timeouts.commandMs, "the server to close the connection after QUIT");
    return;
  }
  requestType_ = smtpQuit;
  requestDoneFlag_ = false;
  SignalDone(0);
}

}  // namespace qvn::smtp
