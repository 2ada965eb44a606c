// Mail and Quit of TSslSmtpCli: MAIL FROM, RCPT TO for each recipient, DATA, the message lines, the
// end-of-data line; QUIT waiting for the server's close.
#include <ctime>

#include "mime/data_phase.h"
#include "mime/header_lines.h"
#include "net/socket_errors.h"
#include "smtp/smtp_text.h"
#include "smtp/ssl_smtp_cli.h"

namespace qvn::smtp {
namespace {

// Lines are queued in blocks of about this size; each block's leaving re-arms the data timer.
constexpr size_t kDataBlockBytes = 16 * 1024;

}  // namespace

// Asks StartOperation for one request made of three steps: MAIL FROM, RCPT TO and DATA.
void TSslSmtpCli::Mail() { StartOperation(smtpMail, stepMailFrom | stepRcptTo | stepData); }

void TSslSmtpCli::MailFromStep() {
  // Only the address that ParseMailbox finds in FromName goes into the command, and only a 250
  // reply is accepted.
  ExecCommand(smtpMailFrom, "MAIL FROM:<" + mime::ParseMailbox(FromName).address + ">", {250}, nullptr,
              Timeouts.commandMs, "the reply to MAIL FROM");
}

void TSslSmtpCli::RcptToStep() {
  if (RcptName.empty()) throw SmtpException("RcptName list is empty");
  // Starting at -1 lets the first RcptNext raise the index to 0 and skip the result check, since
  // no RCPT TO has been answered yet.
  itemCount_ = -1;
  RcptNext();
}

void TSslSmtpCli::RcptNext() {
  // From the second call on, a refused RCPT TO ends the request with that result, and the
  // remaining recipients are not sent.
  if (itemCount_ >= 0 && requestResult_ != 0) return SignalDone(requestResult_);
  ++itemCount_;
  // Only a reply with a recipient after it continues here. With three recipients, indexes 0 and 1
  // pass RcptContinue and index 2 passes nullptr, so its reply ends the step. A 251 reply counts
  // as accepted.
  Continuation next = size_t(itemCount_) + 1 < RcptName.size() ? &TSslSmtpCli::RcptContinue : nullptr;
  ExecCommand(smtpRcptTo, "RCPT TO:<" + mime::ParseMailbox(RcptName[size_t(itemCount_)]).address + ">", {250, 251},
              next, Timeouts.commandMs, "the reply to RCPT TO");
}

void TSslSmtpCli::RcptContinue() {
  state_ = smtpInternalReady;
  RcptNext();
}

void TSslSmtpCli::DataStep() {
  // Each DATA builds a new data phase from Message, the local host name and the current time.
  data_.emplace(Message, net::LocalHostName(), std::time(nullptr));
  ExecCommand(smtpData, "DATA", {354}, &TSslSmtpCli::DataPump, Timeouts.dataInitMs, "the reply to DATA");
}

void TSslSmtpCli::DataPump() {
  // A refused DATA (anything but 354) ends the request with its result.
  if (requestResult_ != 0) return SignalDone(requestResult_);
  // Cleared so that a send completing before the next block is queued does not re-enter the pump
  // through SocketDataSent.
  pumpAttached_ = false;
  if (!connected_) return;  // the closing completes the step
  state_ = smtpInternalReady;
  wire_.clear();
  auto display = [this](std::string_view piece) {
    if (OnDisplay) Display("> " + std::string(piece));
  };
  auto stop = [this] { return !connected_; };
  data_->Fill(wire_, kDataBlockBytes, display, stop);
  // Fill stopped early because the connection dropped, so the closing completes the step.
  if (!data_->Done() && !connected_) return;
  if (!wire_.empty()) {
    pumpAttached_ = true;
    // One block at a time: its leaving, reported to SocketDataSent, runs DataPump again for the
    // next block.
    ArmTimer(Timeouts.dataBlockMs, "the message data to be sent");
    socket_->Send(wire_.data(), int(wire_.size()));
    return;
  }
  // Nothing is left to send, so the end-of-data line goes out as a command that waits for 250.
  ExecCommand(smtpData, std::string(mime::kEndOfData), {250}, nullptr, Timeouts.dataEndMs,
              "the reply to the end of data");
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
  // Without a connection no QUIT is sent, and the request ends at once with 0.
  requestType_ = smtpQuit;
  requestDoneFlag_ = false;
  SignalDone(0);
}

}  // namespace qvn::smtp
