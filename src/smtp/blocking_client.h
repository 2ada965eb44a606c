// A blocking SMTP connection for the operator's tools: the server's addresses (both families, in the
// resolver's order), a TCP connection to the first that accepts, TLS (implicit, or after STARTTLS) through
// net::TTlsPipe, and a TSmtpSession driven step by step on the calling thread, every wait bounded by one
// limit. The peer's certificate is shown, not enforced: the caller judges VerifyFailure. Owner: the
// calling thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/tls_context.h"
#include "net/tls_pipe.h"
#include "smtp/session.h"

namespace qvn::smtp {

class TBlockingSmtpClient {
 public:
  struct Address {
    sockaddr_storage address;
    socklen_t length;
    std::string text;  // "192.0.2.7:25", "[::1]:25"
  };
  // What the session reported: a step done (`step`), or the request's end (`ended`, `code`), with the
  // request's error message so far (kept from a refusal the session got past, as EHLO's before HELO)
  // and the last complete reply's lines.
  struct Progress {
    bool ended = false;
    std::string step;
    int code = 0;
    std::string message;
    std::vector<std::string> reply;
  };

  // The addresses of host:port, looked up on a thread of its own so that a resolver that does not answer
  // cannot hold the caller beyond `limit`. Raises qvn::Error "no answer from the name service within
  // <n> s", "<host>: <reason>" or "<host> has no address" (the host in UTF-8, for a terminal).
  static std::vector<Address> Lookup(const std::string& host, const std::string& port, std::chrono::seconds limit);

  // Every wait of the session is `limit`; `tls` (kept by the caller) serves implicit TLS and STARTTLS,
  // its peer checked against `peerName`.
  TBlockingSmtpClient(TSmtpSession::Settings settings, std::chrono::seconds limit, net::TTlsContext* tls,
                      std::string peerName);
  ~TBlockingSmtpClient();

  // Connects to the first address that accepts, within the limit for all of them. Raises qvn::Error
  // naming each address with its failure ("<address>: <reason>; ...").
  void Connect(const std::vector<Address>& addresses);
  const std::string& Peer() const { return peer_; }

  void Open();
  void Quit();
  // Runs the session until it reports its next step done or the request's end.
  Progress Next();

  // Once TLS is up: the protocol version, the cipher, the peer's certificate (a reference the caller
  // frees), and why the certificate's check failed (empty when it passed or was not asked for).
  std::string TlsVersion() const;
  std::string TlsCipher() const;
  X509* PeerCertificate() const;
  std::string VerifyFailure() const;

 private:
  void TakeEvents();
  void Flush();
  void WriteAll(const char* data, std::size_t n);
  void Receive();
  void BeginTls();
  void AdvanceTls();
  void Drop();

  TSmtpSession session_;
  std::chrono::seconds limit_;
  net::TTlsContext* tls_;
  std::string peerName_;
  int fd_ = -1;
  std::string peer_;
  std::unique_ptr<net::TTlsPipe> pipe_;
  bool handshaking_ = false;
  std::uint64_t waitSerial_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<std::string> replyLines_;  // of the reply under way
  std::vector<std::string> lastReply_;
  std::deque<Progress> pending_;
};

}  // namespace qvn::smtp
