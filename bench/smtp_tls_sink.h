// A minimal SMTP sink for the client benchmark over TLS, which smtp-sink does not speak: accepts on a
// loopback port, one thread per connection (blocking OpenSSL), plain text, TLS from the first byte or
// STARTTLS offered; answers EHLO/HELO, STARTTLS, MAIL, RCPT, DATA (read to the end-of-data line) and
// QUIT, and counts the messages taken. The same sink serves the plain runs, so the modes compare.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class SmtpTlsSink {
 public:
  enum Mode { kPlain, kImplicit, kStartTls };

  // `ctx`: the server context (certificate and key); not owned, must outlive the sink.
  SmtpTlsSink(Mode mode, SSL_CTX* ctx) : mode_(mode), ctx_(ctx) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 512);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~SmtpTlsSink() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> guard(lock_);
      workers.swap(workers_);
    }
    for (std::thread& w : workers) w.join();
    ::close(listenFd_);
  }
  int Port() const { return port_; }
  int Messages() const { return messages_; }

 private:
  // One connection: its socket, its TLS session once started, and the bytes read ahead.
  struct Conn {
    explicit Conn(int socket) : fd(socket) {}
    int fd;
    SSL* ssl = nullptr;
    std::string pending;
    ~Conn() {
      if (ssl != nullptr) SSL_free(ssl);
      ::close(fd);
    }
    bool StartTls(SSL_CTX* ctx) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      return SSL_accept(ssl) == 1;
    }
    bool Write(const std::string& s) {
      return ssl != nullptr ? SSL_write(ssl, s.data(), int(s.size())) == int(s.size())
                            : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // Reads up to and including `end`; false when the connection ended first.
    bool ReadUntil(const char* end, std::string& out) {
      for (;;) {
        size_t at = pending.find(end);
        if (at != std::string::npos) {
          out = pending.substr(0, at);
          pending.erase(0, at + std::char_traits<char>::length(end));
          return true;
        }
        char buf[16384];
        int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : int(::recv(fd, buf, sizeof buf, 0));
        if (n <= 0) return false;
        pending.append(buf, size_t(n));
      }
    }
  };

  void AcceptLoop() {
    while (!stop_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
      std::lock_guard<std::mutex> guard(lock_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    Conn c(fd);
    if (mode_ == kImplicit && !c.StartTls(ctx_)) return;
    if (!c.Write("220 sink ESMTP\r\n")) return;
    std::string line;
    while (c.ReadUntil("\r\n", line)) {
      std::string verb = line.substr(0, 4);
      for (char& ch : verb) ch = char(toupper(ch));
      if (verb == "EHLO") {
        c.Write(mode_ == kStartTls && c.ssl == nullptr ? "250-sink\r\n250 STARTTLS\r\n"
                                                       : "250-sink\r\n250 8BITMIME\r\n");
      } else if (verb == "STAR") {
        if (!c.Write("220 go ahead\r\n") || !c.pending.empty() || !c.StartTls(ctx_)) return;
      } else if (verb == "DATA") {
        c.Write("354 go on\r\n");
        std::string message;
        if (!c.ReadUntil("\r\n.\r\n", message)) return;
        ++messages_;
        c.Write("250 queued\r\n");
      } else if (verb == "QUIT") {
        c.Write("221 bye\r\n");
        if (c.ssl != nullptr) SSL_shutdown(c.ssl);
        return;
      } else {
        c.Write("250 ok\r\n");
      }
    }
  }

  Mode mode_;
  SSL_CTX* ctx_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> messages_{0};
  std::thread acceptor_;
  std::mutex lock_;  // guards workers_
  std::vector<std::thread> workers_;
};

}  // namespace bench
