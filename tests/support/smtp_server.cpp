/*
 * Runs scripts/smtp-server.py as a child process whose files live in a temporary folder, passing
 * each option as a command-line flag. The constructor waits for the script to write its port
 * number to the "port" file, then reads it. Received messages are saved under mail/ as
 * message-N.env (sender, then recipients) and message-N.eml (content), with N counting from 1.
 * Count and Messages only read that folder, so they can be called at any time while the script
 * runs.
 */
#include "support/smtp_server.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/certificates.h"
#include "support/wait.h"

namespace qvn::test {

namespace fs = std::filesystem;

SmtpServer::SmtpServer(const SmtpOptions& options) {
  fs::create_directories(dir_ / "mail");
  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(QVN_SOURCE_DIR) + "/scripts/smtp-server.py",
                                   "--out",
                                   dir_ / "mail",
                                   "--port-file",
                                   dir_ / "port"};
  // Certificate and key files are written only when some TLS mode is asked for; otherwise a given
  // certificate is ignored.
  if (options.tls || options.starttls) {
    if (options.certificate != nullptr)
      options.certificate->WritePem(dir_ / "cert.pem", dir_ / "key.pem");
    else
      Certificate::SelfSigned().WritePem(dir_ / "cert.pem", dir_ / "key.pem");
    args.insert(args.end(), {"--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem"});
    if (options.starttls) args.push_back("--starttls");
  }
  if (!options.auth.empty()) args.insert(args.end(), {"--auth", options.auth});
  for (const std::string& r : options.refuse) args.insert(args.end(), {"--refuse", r});
  if (options.delaySeconds > 0) args.insert(args.end(), {"--delay", std::to_string(options.delaySeconds)});
  if (options.closeAfter > 0) args.insert(args.end(), {"--close-after", std::to_string(options.closeAfter)});
  process_ = std::make_unique<Process>(args);
  // The wait also ends when the script exits early, so the second Exists check tells a real start
  // from an exit or a timeout; the script's stderr goes into the error.
  if (!WaitUntil([this] { return Exists(dir_ / "port") || !process_->Running(); }) || !Exists(dir_ / "port"))
    throw std::runtime_error("SMTP server did not start: " + process_->Err());
  // The port file holds the port as decimal text.
  port_ = std::stoi(ReadFile(dir_ / "port"));
}

// The server gets SIGTERM, with up to ten seconds to stop.
SmtpServer::~SmtpServer() { process_->Stop(SIGTERM, std::chrono::seconds(10)); }

size_t SmtpServer::Count() const {
  size_t n = 0;
  // Only envelopes are counted, so a message whose content is written but whose envelope is not
  // yet written is left out.
  for (const auto& e : fs::directory_iterator(dir_ / "mail")) n += e.path().extension() == ".env";
  return n;
}

std::vector<ReceivedMessage> SmtpServer::Messages() const {
  std::vector<ReceivedMessage> messages;
  // Numbering is assumed contiguous from 1: reading stops at the first missing envelope.
  for (size_t i = 1;; ++i) {
    const std::string base = dir_ / ("mail/message-" + std::to_string(i));
    if (!Exists(base + ".env")) break;  // written last: the message is complete
    ReceivedMessage m;
    std::istringstream envelope(ReadFile(base + ".env"));
    // First envelope line is the sender; every following line is one recipient.
    std::getline(envelope, m.from);
    for (std::string line; std::getline(envelope, line);) m.to.push_back(line);
    m.content = ReadFile(base + ".eml");
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace qvn::test
