// Test-side peers for the transport tests: a loopback TCP server that runs a scripted handler per
// connection on its own thread (blocking sockets), optionally TLS with a throwaway self-signed
// certificate (support/certificates.h), and a helper that polls a condition while pumping the caller's loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/event_target.h"
#include "support/certificates.h"

namespace qvn::net::test {

// The test servers write with OpenSSL's socket BIO, which does not ask for MSG_NOSIGNAL.
inline const bool kSigpipeIgnored = (signal(SIGPIPE, SIG_IGN), true);

// One accepted connection, plain or TLS, with blocking reads and writes.
class PeerConn {
 public:
  PeerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~PeerConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  int Fd() const { return fd_; }
  SSL* Ssl() const { return ssl_; }
  // Up to n bytes; 0 at end of stream, -1 on error.
  int Read(void* buf, int n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, n);
      return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return static_cast<int>(::recv(fd_, buf, static_cast<size_t>(n), 0));
  }
  bool WriteAll(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      int w =
          ssl_ != nullptr ? SSL_write(ssl_, p, static_cast<int>(n)) : static_cast<int>(::send(fd_, p, n, MSG_NOSIGNAL));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool WriteAll(const std::string& s) { return WriteAll(s.data(), s.size()); }
  // Reads until `total` bytes arrived or the stream ended.
  std::string ReadExactly(size_t total) {
    std::string out;
    char buf[65536];
    while (out.size() < total) {
      int r = Read(buf, static_cast<int>(std::min(sizeof buf, total - out.size())));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  std::string ReadToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      int r = Read(buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Echoes everything until the peer ends the stream.
  void Echo() {
    char buf[65536];
    for (;;) {
      int r = Read(buf, sizeof buf);
      if (r <= 0 || !WriteAll(buf, static_cast<size_t>(r))) break;
    }
  }
  void CloseTls() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Loopback server on an ephemeral port; each accepted connection runs `handler` on its own thread.
// With `tls` the handshake is done (SSL_accept) before the handler runs; a failed handshake skips it.
class TestServer {
 public:
  using Handler = std::function<void(PeerConn&)>;

  // `address`/`port`: where to listen (127.0.0.1 and an ephemeral port by default); `maxTlsVersion`
  // caps the protocol the TLS server offers (0: no cap).
  explicit TestServer(Handler handler, bool tls = false, const char* address = "127.0.0.1", int port = 0,
                      int maxTlsVersion = 0)
      : handler_(std::move(handler)) {
    if (tls) ctx_ = qvn::test::Certificate::SelfSigned().NewServerContext();
    if (tls && maxTlsVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxTlsVersion);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0)
      throw std::runtime_error("test server: bind/listen failed");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listenFd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  std::string Port() const { return std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard<std::mutex> guard(mutex_);
      workers_.emplace_back([this, fd] {
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
          ssl = SSL_new(ctx_);
          SSL_set_fd(ssl, fd);
          if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            PeerConn failed(fd, ssl);
            return;
          }
        }
        PeerConn conn(fd, ssl);
        handler_(conn);
        ERR_clear_error();
      });
    }
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Delivers events of the calling thread until `done` holds; false after a generous limit.
inline bool PumpUntil(TEventTarget& obj, const std::function<bool()>& done, int limitMs = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!obj.ProcessOne()) {
      // Nothing queued: let readiness arrive without spinning hard.
      pollfd none{};
      ::poll(&none, 0, 1);
    }
  }
  return true;
}

}  // namespace qvn::net::test
