#include "service/smtp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "base/text.h"
#include "mime/encoders.h"
#include "net/socket_errors.h"
#include "net/tls_context.h"
#include "service/tool_setup.h"
#include "smtp/gateway_defaults.h"
#include "smtp/smtp_text.h"

namespace qvn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServerRemedy =
    "check SMTPHost, SMTPPort and Tls in [Mail] of QVNMD.ini and that the mail server is running.";

// A failed step: what went wrong; the step and its remedy are the caller's.
class ProbeError : public Error {
 public:
  using Error::Error;
};

std::string Seconds(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

// The addresses of host:port, looked up on a thread of its own so that a resolver that does not
// answer cannot hold the check beyond `limit` (the lookup is then left to end by itself).
std::vector<std::pair<sockaddr_storage, socklen_t>> Resolve(const std::string& host, const std::string& port,
                                                            std::chrono::seconds limit) {
  struct Lookup {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    int status = 0;
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    std::lock_guard<std::mutex> guard(lookup->lock);
    lookup->status = status;
    for (addrinfo* a = result; status == 0 && a; a = a->ai_next) {
      sockaddr_storage storage{};
      std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
      lookup->addresses.emplace_back(storage, a->ai_addrlen);
    }
    if (result) freeaddrinfo(result);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> guard(lookup->lock);
  if (!lookup->done_cv.wait_for(guard, limit, [&] { return lookup->done; }))
    throw ProbeError("no answer from the name service within " + Seconds(limit));
  if (lookup->status != 0) throw ProbeError(Terminal(host) + ": " + gai_strerror(lookup->status));
  if (lookup->addresses.empty()) throw ProbeError(Terminal(host) + " has no address");
  return lookup->addresses;
}

std::string AddressText(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// The text of OpenSSL's error queue, emptied.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "the server ended the handshake" : text;
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text.empty() ? "(empty)" : text;
}

// One SMTP reply: its code and its lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  std::string Text() const {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : " / ") + line;
    return text;
  }
};

// A blocking SMTP connection with a time limit on every wait, plain or TLS.
class Connection {
 public:
  explicit Connection(std::chrono::seconds limit) : limit_(limit) {}
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }

  void Connect(const std::vector<std::pair<sockaddr_storage, socklen_t>>& addresses) {
    // One limit for all the addresses, as a letter's session has.
    const Clock::time_point deadline = Clock::now() + limit_;
    std::string failures;
    for (const auto& [address, length] : addresses) {
      int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw ProbeError(std::strerror(errno));
      std::string error;
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
        error = std::strerror(errno);
      } else if (!Wait(fd, POLLOUT, deadline)) {
        error = "no connection within " + Seconds(limit_);
      } else {
        int so_error = 0;
        socklen_t size = sizeof so_error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &size);
        if (so_error != 0) error = std::strerror(so_error);
      }
      if (error.empty()) {
        fd_ = fd;
        peer_ = AddressText(address, length);
        return;
      }
      close(fd);
      failures += (failures.empty() ? "" : "; ") + AddressText(address, length) + ": " + error;
    }
    throw ProbeError(failures);
  }
  const std::string& Peer() const { return peer_; }

  // The handshake goes on whatever the certificate, so that it can be described; the chain and the
  // host are checked as the letters' sessions check them, and VerifyFailure says how that went.
  void StartTls(const std::string& host, net::TTlsContext& context) {
    if (!in_.empty()) throw ProbeError("the server sent data before the TLS handshake: connection aborted");
    ssl_ = SSL_new(context.Context());
    if (!ssl_) throw ProbeError(OpenSslErrors());
    SSL_set_fd(ssl_, fd_);
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    // An address is checked against the certificate's IP entries and sent without SNI; a name
    // against its DNS entries, and sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    const Clock::time_point deadline = Clock::now() + limit_;
    ERR_clear_error();
    for (;;) {
      int result = SSL_connect(ssl_);
      if (result == 1) return;
      int error = SSL_get_error(ssl_, result);
      short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) throw ProbeError(OpenSslErrors());
      if (!Wait(fd_, events, deadline)) throw ProbeError("no TLS handshake within " + Seconds(limit_));
    }
  }
  SSL* Ssl() const { return ssl_; }
  // After StartTls with `verify`: empty when the certificate passed, else OpenSSL's reason.
  std::string VerifyFailure() const {
    long result = SSL_get_verify_result(ssl_);
    return result == X509_V_OK ? std::string() : X509_verify_cert_error_string(result);
  }

  void Send(const std::string& line) {
    std::string data = line + "\r\n";
    const Clock::time_point deadline = Clock::now() + limit_;
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n;
      short want = POLLOUT;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent));
        int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
          throw ProbeError("the connection was lost: " + OpenSslErrors());
        if (error == SSL_ERROR_WANT_READ) want = POLLIN;
        n = r > 0 ? r : -1;
      } else {
        n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          throw ProbeError(std::string("the connection was lost: ") + std::strerror(errno));
      }
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (!Wait(fd_, want, deadline)) {
        throw ProbeError("the server took nothing within " + Seconds(limit_));
      }
    }
  }

  // The next complete reply, within the limit.
  Reply Read() {
    const Clock::time_point deadline = Clock::now() + limit_;
    Reply reply;
    for (;;) {
      size_t end;
      while ((end = in_.find('\n')) != std::string::npos) {
        std::string line = in_.substr(0, end);
        in_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        reply.lines.push_back(line);
        smtp::ReplyCode code = smtp::ParseReplyCode(line);
        if (!code.continuation) {
          reply.code = code.code;
          return reply;
        }
        if (reply.lines.size() > 1000) throw ProbeError("the reply does not end");
      }
      if (in_.size() > 64 * 1024) throw ProbeError("a reply line is too long");
      char buffer[4096];
      ssize_t n;
      short want = POLLIN;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buffer, sizeof buffer);
        int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (error == SSL_ERROR_ZERO_RETURN) throw ProbeError("the server closed the connection");
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
          throw ProbeError("the connection was lost: " + OpenSslErrors());
        if (error == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        n = r > 0 ? r : -1;
      } else {
        n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) throw ProbeError("the server closed the connection");
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          throw ProbeError(std::string("the connection was lost: ") + std::strerror(errno));
      }
      if (n > 0) {
        in_.append(buffer, static_cast<size_t>(n));
      } else if (!Wait(fd_, want, deadline)) {
        throw ProbeError("no reply within " + Seconds(limit_));
      }
    }
  }

  // Sends `command` (shown as `shown`) and reads the reply; raises unless its code is `expected`.
  Reply Exchange(const std::string& command, int expected) {
    Send(command);
    Reply reply = Read();
    if (reply.code != expected) throw ProbeError("the server answered " + reply.Text());
    return reply;
  }

 private:
  static bool Wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  std::chrono::seconds limit_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string peer_;
  std::string in_;
};

}  // namespace

bool ProbeSmtpServer(Checklist& list, std::chrono::seconds limit) {
  const Settings& s = gSettings;
  const std::string host = s.SMTPHost;
  const std::string port = std::to_string(s.SMTPPort);
  if (!smtp::PortRangeError(port).empty()) {
    // The settings step has named the value already.
    list.Detail("The mail server is not checked: SMTPPort is not a TCP port.");
    return false;
  }
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  if (!list.Run("smtp resolve", "set SMTPHost in [Mail] of QVNMD.ini to the mail server's name or address.", [&] {
        if (host.empty()) throw ProbeError("SMTPHost is empty");
        addresses = Resolve(host, port, limit);
        std::string text = Terminal(host) + " is";
        for (const auto& [address, length] : addresses) text += " " + AddressText(address, length);
        return text;
      }))
    return false;

  Connection connection(limit);
  if (!list.Run("smtp connect", kServerRemedy, [&] {
        connection.Connect(addresses);
        return "connected to " + connection.Peer();
      }))
    return false;

  // The gateway's TLS values: what this check negotiates is what the letters get.
  net::TTlsContext context;
  const bool verify = s.TlsVerify != 0;
  auto secure = [&](const char* remedy) {
    if (!list.Run("smtp tls", remedy, [&] {
          smtp::ApplyGatewayTlsDefaults(context);
          context.SetVerifyPeer(verify);
          context.SetCAFile(s.TlsCAFile);
          context.PrepareContext();
          connection.StartTls(host, context);
          return std::string(SSL_get_version(connection.Ssl())) + ", cipher " + SSL_get_cipher_name(connection.Ssl());
        }))
      return false;
    list.Run("smtp certificate", "ask the server's administrator for its certificate.", [&] {
      X509* cert = SSL_get1_peer_certificate(connection.Ssl());
      if (!cert) throw ProbeError("the server sent no certificate");
      std::string text =
          "subject " + NameText(X509_get_subject_name(cert)) + ", issuer " + NameText(X509_get_issuer_name(cert));
      int days = 0, seconds = 0;
      if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)))
        text += days >= 0 ? ", expires in " + std::to_string(days) + " days"
                          : ", EXPIRED " + std::to_string(-days) + " days ago";
      X509_free(cert);
      return text;
    });
    return list.Run(
        "smtp verify",
        "set TlsCAFile to the certificate of the CA that issued the server's certificate, or have the "
        "server present one for SMTPHost (see TLS in the README); TlsVerify=0 is a last resort.",
        [&] {
          if (!verify) return std::string("not checked (TlsVerify=0): any server can take the password");
          std::string failure = connection.VerifyFailure();
          if (!failure.empty())
            throw ProbeError("SSL certificate verify failed: " + failure + " (host " + Terminal(host) + ")");
          return "the certificate is valid for " + Terminal(host) + " (" +
                 (s.TlsCAFile.empty() ? std::string("the system's CA store") : Terminal(s.TlsCAFile)) + ")";
        });
  };
  if (s.Tls == 1) {
    if (!secure("check that the server speaks TLS from the first byte on SMTPPort (often 465), or set Tls=0."))
      return false;
  } else if (s.Tls != 2) {
    list.Ok("smtp tls", "not used (Tls=" + std::to_string(s.Tls) + ")");
  }

  if (!list.Run("smtp greeting", kServerRemedy, [&] {
        Reply reply = connection.Read();
        if (reply.code != 220) throw ProbeError("the server greeted with " + reply.Text());
        return reply.Text();
      }))
    return false;

  std::string name = net::LocalHostName();
  for (char& c : name)
    if (c == ' ') c = '_';
  std::vector<std::string> capabilities;
  auto ehlo = [&](const char* step) {
    return list.Run(step, "check that the server accepts this host's name in EHLO.", [&] {
      Reply reply = connection.Exchange("EHLO " + name, 250);
      capabilities.clear();
      std::string text;
      for (size_t i = 1; i < reply.lines.size(); ++i) {
        if (reply.lines[i].size() <= 4) continue;
        capabilities.push_back(reply.lines[i].substr(4));
        text += (text.empty() ? "" : ", ") + capabilities.back();
      }
      return text.empty() ? std::string("accepted, no extensions") : text;
    });
  };
  if (!ehlo("smtp ehlo")) return false;
  if (s.Tls == 2) {
    // STARTTLS required: no letter would go out in clear text, so neither does this check's login.
    if (!list.Run("smtp starttls",
                  "use a server or port that offers STARTTLS (often 587 or 25), or Tls=1 for TLS from the first byte "
                  "(often 465).",
                  [&] {
                    bool offered = false;
                    for (const std::string& c : capabilities)
                      offered = offered || SameText(std::string(Trim(c.substr(0, c.find(' ')))), "STARTTLS");
                    if (!offered) throw ProbeError("500 STARTTLS not offered by the server");
                    return connection.Exchange("STARTTLS", 220).Text();
                  }))
      return false;
    if (!secure("check that the server's STARTTLS works with the TLS versions of this host's OpenSSL.")) return false;
    if (!ehlo("smtp ehlo after starttls")) return false;
  }

  bool passed = true;
  if (s.AuthRequired) {
    passed = list.Run("smtp auth",
                      "check AuthUser and AuthPassword in [Mail] of QVNMD.ini, or set AuthRequired=NO if the server "
                      "needs no login.",
                      [&] {
                        // The gateway logs in with AUTH LOGIN.
                        connection.Exchange("AUTH LOGIN", 334);
                        connection.Exchange(mime::EncodeBase64Text(s.AuthUser), 334);
                        connection.Exchange(mime::EncodeBase64Text(s.AuthPassword), 235);
                        return "AUTH LOGIN accepted for " + Terminal(s.AuthUser);
                      });
  } else {
    list.Ok("smtp auth", "not used (AuthRequired=NO)");
  }
  list.Run("smtp quit", kServerRemedy, [&] { return connection.Exchange("QUIT", 221).Text(); });
  return passed;
}

}  // namespace qvn
