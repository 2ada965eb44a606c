// A real SMTP server for the tests: scripts/smtp-server.py (aiosmtpd) on a free loopback port, with
// implicit TLS or required STARTTLS, required AUTH and refused recipients as asked, saving every message it receives.
// Started by the constructor, stopped (SIGTERM) by the destructor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_files.h"

namespace qvn::test {

class Certificate;

struct SmtpOptions {
  bool tls = false;       // TLS from the first byte
  bool starttls = false;  // STARTTLS offered and required before AUTH and MAIL
  // What the server presents with tls or starttls; null: a self-signed certificate for localhost.
  const Certificate* certificate = nullptr;
  std::string auth;                 // user:password; AUTH becomes required
  std::vector<std::string> refuse;  // ADDRESS=REPLY
  double delaySeconds = 0;          // each message is held this long before it is taken and answered
  int closeAfter = 0;               // a connection is closed after its Nth message is answered; 0: never
};

// One message completely received: the envelope and the content bytes (dot-stuffing undone).
struct ReceivedMessage {
  std::string from;
  std::vector<std::string> to;
  std::string content;
};

class SmtpServer {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit SmtpServer(const SmtpOptions& options = {});
  ~SmtpServer();

  int Port() const { return port_; }
  // Messages completely received so far.
  size_t Count() const;
  // Those messages, in the order received.
  std::vector<ReceivedMessage> Messages() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace qvn::test
