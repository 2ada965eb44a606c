// A minimal SMTP sink for the benchmarks over TLS, which smtp-sink does not speak: accepts on a
// loopback port, one thread per open connection (blocking OpenSSL; threads are kept for later connections,
// as making one per connection costs the sink more than a resumed handshake), plain text, TLS from the first
// byte or STARTTLS offered; answers EHLO/HELO, STARTTLS, MAIL, RCPT, DATA (read to the end-of-data
// line), RSET and QUIT, any number of letters a connection, and counts the messages taken, the TLS
// handshakes and those that resumed a session. The same sink serves the plain runs, so the modes compare.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class SmtpTlsSink {
 public:
  enum Mode { kPlain, kImplicit, kStartTls };
  // Called for each message taken, from its connection's thread: the recipients and the data's bytes.
  using MessageTaken = std::function<void(const std::vector<std::string>& recipients, size_t bytes)>;

  // `ctx`: the server context (certificate and key); not owned, must outlive the sink. `port` 0: any.
  SmtpTlsSink(Mode mode, SSL_CTX* ctx, int port = 0, MessageTaken onMessage = {})
      : mode_(mode), ctx_(ctx), onMessage_(std::move(onMessage)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 1024);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // Stops accepting and waits for the connections still open to end.
  ~SmtpTlsSink() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return accepted_.empty() && serving_ == 0; });
    ready_.notify_all();
    changed_.wait(guard, [this] { return workers_ == 0; });
    ::close(listenFd_);
  }
  int Port() const { return port_; }
  int Messages() const { return messages_; }
  int Handshakes() const { return handshakes_; }
  int Resumed() const { return resumed_; }
  // Full handshakes made before the first resumed one: the first wave of concurrent connections,
  // which started before any session could be kept.
  int FirstWave() const { return firstWave_; }

 private:
  // One connection: its socket, its TLS session once started, and the bytes read ahead.
  struct Conn {
    explicit Conn(int socket) : fd(socket) {}
    int fd;
    SSL* ssl = nullptr;
    std::string pending;
    size_t scanned = 0;  // bytes of `pending` already searched for the end
    ~Conn() {
      if (ssl != nullptr) SSL_free(ssl);
      ::close(fd);
    }
    bool StartTls(SSL_CTX* ctx) {
      ssl = SSL_new(ctx);
      // The sink shares the cores with the client it measures, so it spends as little as it fairly can:
      // a record is read with one recv instead of two (header, then body), and a session is resumed
      // from the sink's own cache (stateful tickets) instead of decrypting and encrypting a ticket
      // each time. The client's side of the handshake is the same either way.
      SSL_set_read_ahead(ssl, 1);
      SSL_set_options(ssl, SSL_OP_NO_TICKET);
      SSL_set_fd(ssl, fd);
      bool ok = SSL_accept(ssl) == 1;
      ERR_clear_error();
      return ok;
    }
    bool Write(const std::string& s) {
      return ssl != nullptr ? SSL_write(ssl, s.data(), int(s.size())) == int(s.size())
                            : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // Reads up to and including `end`; false when the connection ended first.
    bool ReadUntil(const char* end, std::string& out) {
      const size_t endLen = std::char_traits<char>::length(end);
      for (;;) {
        size_t at = pending.find(end, scanned);
        if (at != std::string::npos) {
          out.assign(pending, 0, at);
          pending.erase(0, at + endLen);
          scanned = 0;
          return true;
        }
        scanned = pending.size() >= endLen ? pending.size() - endLen + 1 : 0;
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
      if (fd < 0) {
        if (stop_ || (errno != EINTR && errno != ECONNABORTED && errno != EMFILE)) return;
        continue;
      }
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard<std::mutex> guard(lock_);
      accepted_.push_back(fd);
      // Every waiting connection has a thread: a new one unless enough are idle.
      if (idle_ < accepted_.size()) {
        ++workers_;
        std::thread([this] { Work(); }).detach();
      } else {
        ready_.notify_one();
      }
    }
  }

  void Work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      ++idle_;
      ready_.wait(guard, [this] { return !accepted_.empty() || stop_; });
      --idle_;
      if (accepted_.empty()) break;
      int fd = accepted_.front();
      accepted_.pop_front();
      ++serving_;
      guard.unlock();
      Serve(fd);
      guard.lock();
      --serving_;
      changed_.notify_all();
    }
    --workers_;
    changed_.notify_all();
  }

  bool StartTls(Conn& c) {
    if (!c.StartTls(ctx_)) return false;
    ++handshakes_;
    if (SSL_session_reused(c.ssl)) {
      ++resumed_;
    } else if (resumed_ == 0) {
      ++firstWave_;
    }
    return true;
  }

  void Serve(int fd) {
    Conn c(fd);
    if (mode_ == kImplicit && !StartTls(c)) return;
    if (!c.Write("220 sink ESMTP\r\n")) return;
    std::string line;
    std::vector<std::string> recipients;
    while (c.ReadUntil("\r\n", line)) {
      std::string verb = line.substr(0, 4);
      for (char& ch : verb) ch = char(toupper(ch));
      if (verb == "EHLO") {
        c.Write(mode_ == kStartTls && c.ssl == nullptr ? "250-sink\r\n250 STARTTLS\r\n"
                                                       : "250-sink\r\n250 8BITMIME\r\n");
      } else if (verb == "STAR") {
        if (!c.Write("220 go ahead\r\n") || !c.pending.empty() || !StartTls(c)) return;
      } else if (verb == "MAIL" || verb == "RSET") {
        recipients.clear();
        c.Write("250 ok\r\n");
      } else if (verb == "RCPT") {
        size_t open = line.find('<'), close = line.find('>');
        if (open != std::string::npos && close != std::string::npos && close > open)
          recipients.push_back(line.substr(open + 1, close - open - 1));
        c.Write("250 ok\r\n");
      } else if (verb == "DATA") {
        c.Write("354 go on\r\n");
        std::string message;
        if (!c.ReadUntil("\r\n.\r\n", message)) return;
        ++messages_;
        if (onMessage_) onMessage_(recipients, message.size() + 2);
        recipients.clear();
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
  MessageTaken onMessage_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> messages_{0}, handshakes_{0}, resumed_{0}, firstWave_{0};
  std::thread acceptor_;
  std::mutex lock_;                  // guards the fields below
  std::condition_variable ready_;    // a connection was accepted, or the sink stops
  std::condition_variable changed_;  // a connection ended, or a thread did
  std::deque<int> accepted_;         // connections waiting for a thread
  size_t idle_ = 0;                  // threads waiting for a connection
  int serving_ = 0;
  int workers_ = 0;
};

}  // namespace bench
