// Loopback transport benchmark: throughput of the event-driven socket (plain and TLS) against the same
// transfer over blocking POSIX sockets, blocking OpenSSL and the openssl s_client / s_server pair, and
// connections per second (connect, one small exchange, close). Run by hand:
//   bench_net_transport [all|plain|tls|conn] [megabytes]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_client.h"
#include "support/certificates.h"
#include "support/free_port.h"

// posix_spawnp passes this to openssl, so the spawned process inherits this program's environment.
extern char** environ;

namespace {

using namespace qvn::net;
using Clock = std::chrono::steady_clock;

// The size of every bulk send and every read buffer: 65536 bytes.
constexpr int kChunk = 64 * 1024;
// Set by MakeCertificate. Holds cert.pem, key.pem and the payload file, and is removed at the end
// of main.
std::string gCertDir;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// ---- servers (blocking, one thread) ----

int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    perror("listen");
    exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Reads the files MakeCertificate wrote, so it must run after that.
SSL_CTX* ServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, (gCertDir + "/cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (gCertDir + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    fprintf(stderr, "cannot load the benchmark certificate\n");
    exit(1);
  }
  return ctx;
}

// Accepts `connections` connections one after the other. Bulk mode: read `bytes`, answer "ok".
// Exchange mode: read "ping\r\n", answer "pong\r\n". Then read to the end and close.
class SinkServer {
 public:
  // The thread starts only after the socket is listening, so a client may connect as soon as it
  // has Port().
  SinkServer(bool tls, long long bytes, int connections) : bytes_(bytes), connections_(connections) {
    if (tls) ctx_ = ServerContext();
    listenFd_ = Listen(port_);
    thread_ = std::thread([this] { Run(); });
  }
  // join waits until Run has served every connection. Each scope in main therefore closes only
  // after its server is finished.
  ~SinkServer() {
    thread_.join();
    ::close(listenFd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  void Run() {
    for (int i = 0; i < connections_; ++i) {
      // Connections are served strictly one after another on this single thread.
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A failed handshake drops the connection but still counts toward connections_.
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      auto rd = [&](char* b, int n) {
        return ssl != nullptr ? SSL_read(ssl, b, n) : static_cast<int>(::recv(fd, b, static_cast<size_t>(n), 0));
      };
      auto wr = [&](const char* b, int n) {
        return ssl != nullptr ? SSL_write(ssl, b, n)
                              : static_cast<int>(::send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL));
      };
      // Static and thread_local, so the 64 KB buffer is not on the thread's stack.
      static thread_local char buf[kChunk];
      // bytes_ of 0 selects exchange mode, which reads 6 bytes. Only the byte count is checked,
      // not the content.
      long long want = bytes_ > 0 ? bytes_ : 6;
      long long got = 0;
      while (got < want) {
        int r = rd(buf, kChunk);
        if (r <= 0) break;
        got += r;
      }
      // The lengths match the literals: 2 for "ok" and 6 for "pong\r\n".
      wr(bytes_ > 0 ? "ok" : "pong\r\n", bytes_ > 0 ? 2 : 6);
      // Reads until the client closes or fails, so the server closes only after the client has its
      // reply.
      while (rd(buf, kChunk) > 0) {
      }
      if (ssl != nullptr) SSL_free(ssl);
      // Empties this thread's OpenSSL error queue, so one connection's errors do not show up on
      // the next.
      ERR_clear_error();
      ::close(fd);
    }
  }

  long long bytes_;
  int connections_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// ---- clients ----

// The event-driven socket sends `bytes` in 64 KB Sends (the next one on OnDataSent), waits for "ok"
// and closes; with `exchange` it sends "ping\r\n", waits for "pong\r\n" and closes instead.
void EventClient(bool tls, const std::string& port, long long bytes, TTlsContext* context) {
  TTlsClient s;
  s.SetTlsContext(context);
  std::string data(kChunk, 'x');
  long long queued = 0;
  std::string reply;
  bool done = false;
  // Keeps one Send outstanding at a time; it is called on connect or after the handshake, and then
  // again on each OnDataSent. In exchange mode queued becomes 6 after the ping, so later calls
  // send nothing.
  auto sendMore = [&] {
    if (bytes == 0) {
      if (queued == 0) s.SendText("ping\r\n");
      queued = 6;
      return;
    }
    if (queued >= bytes) return;
    // The last piece is the remainder. For example, 100000 bytes go out as 65536 and then 34464.
    int n = static_cast<int>(std::min<long long>(kChunk, bytes - queued));
    queued += n;
    s.Send(data.data(), n);
  };
  s.OnSessionConnected = [&](TTcpClient&, uint16_t e) {
    if (e != 0) {
      fprintf(stderr, "connect failed %u\n", e);
      exit(1);
    }
    // The TLS handshake starts only after the TCP connection is up.
    if (tls) {
      s.SetTlsEnable(true);
      s.StartTlsHandshake();
    } else {
      sendMore();
    }
  };
  s.OnTlsHandshakeDone = [&](TTlsClient&, uint16_t e, bool&) {
    if (e != 0) {
      fprintf(stderr, "handshake failed\n");
      exit(1);
    }
    sendMore();
  };
  s.OnDataSent = [&](TTcpClient&, uint16_t) { sendMore(); };
  s.OnDataAvailable = [&](TTcpClient& sock, uint16_t) {
    char buf[4096];
    int n = sock.Receive(buf, sizeof buf);
    if (n > 0) reply.append(buf, static_cast<size_t>(n));
    // The whole reply is compared. Close leads to OnSessionClosed, which sets done and stops the
    // loop.
    if (reply == (bytes > 0 ? "ok" : "pong\r\n")) sock.Close();
  };
  s.OnSessionClosed = [&](TTcpClient&, uint16_t) {
    done = true;
    PostQuitRequest();
  };
  s.SetAddr("127.0.0.1");
  s.SetPort(port);
  s.SetTcpNoDelay(true);
  s.Connect();
  while (!done) s.RunLoop();
}

// The same over a blocking socket, with OpenSSL on it when `ctx` is given.
void BlockingClient(SSL_CTX* ctx, const std::string& port, long long bytes) {
  // Connects to the same loopback listener. Any failure here exits the process.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  SSL* ssl = nullptr;
  if (ctx != nullptr) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      fprintf(stderr, "blocking handshake failed\n");
      exit(1);
    }
  }
  auto wr = [&](const char* b, int n) {
    return ssl != nullptr ? SSL_write(ssl, b, n)
                          : static_cast<int>(::send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL));
  };
  std::string data(kChunk, 'x');
  if (bytes == 0) {
    wr("ping\r\n", 6);
  } else {
    // A write may take fewer bytes than offered, so sent advances by what was actually written.
    for (long long sent = 0; sent < bytes;) {
      int n = wr(data.data(), static_cast<int>(std::min<long long>(kChunk, bytes - sent)));
      if (n <= 0) exit(1);
      sent += n;
    }
  }
  char buf[16];
  // Waits for 2 bytes ("ok") or 6 ("pong\r\n") without comparing them.
  size_t want = bytes > 0 ? 2 : 6, got = 0;
  while (got < want) {
    int r = ssl != nullptr ? SSL_read(ssl, buf, 16) : static_cast<int>(::recv(fd, buf, 16, 0));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (ssl != nullptr) {
    // Sends the TLS close notice, so the server's final read loop ends.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

// ---- openssl s_server / s_client ----

pid_t Spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd) {
  // stdin is replaced only when stdinFd >= 0. stdout and stderr both go to stdoutFd.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    perror("posix_spawn");
    exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// s_server sending the payload file to its one client, then closing; waits for its "ACCEPT" line.
// (-nbio: with a blocking socket s_server may stop in a read after its first write.)
// Answers the pid and the read end of its output.
pid_t StartSServer(int port, int payload, int& output) {
  // Both ends are close-on-exec, so s_server holds the write end only through the dup2 onto fds 1
  // and 2. Once the parent closes its copy, reads see end-of-file when s_server exits.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) exit(1);
  // -naccept 1 makes s_server exit after one client. The payload fd becomes its stdin, which it
  // sends to that client.
  pid_t pid = Spawn({"openssl", "s_server", "-nbio", "-naccept", "1", "-accept", std::to_string(port), "-cert",
                     gCertDir + "/cert.pem", "-key", gCertDir + "/key.pem"},
                    payload, fds[1]);
  close(fds[1]);
  std::string seen;
  char c;
  while (seen.find("ACCEPT\n") == std::string::npos && read(fds[0], &c, 1) == 1) seen += c;
  output = fds[0];
  return pid;
}

// Seconds from the connect until `client` has received the whole payload from s_server.
double TimeFromSServer(const std::string& payloadFile, const std::function<void(int port)>& client) {
  int payload = open(payloadFile.c_str(), O_RDONLY | O_CLOEXEC);
  int port = qvn::test::FreePort(), output;
  pid_t server = StartSServer(port, payload, output);
  std::thread drain([output] {  // s_server reports every blocked write on its output
    // Without this reader, a full pipe would block s_server in its writes and stall the transfer.
    char buf[4096];
    while (read(output, buf, sizeof buf) > 0) {
    }
  });
  // The clock starts after s_server is ready, so its start-up is not counted.
  auto start = Clock::now();
  client(port);
  double seconds = Seconds(start);
  // s_server's exit closes the pipe's last write end, which lets drain finish.
  waitpid(server, nullptr, 0);
  drain.join();
  close(output);
  close(payload);
  return seconds;
}

// Writes `bytes` bytes of 'x' in 64 KB pieces into gCertDir, so the final cleanup removes the
// file.
std::string MakePayload(long long bytes) {
  std::string file = gCertDir + "/payload";
  FILE* f = fopen(file.c_str(), "wb");
  std::string data(kChunk, 'x');
  for (long long n = 0; n < bytes; n += kChunk)
    fwrite(data.data(), 1, static_cast<size_t>(std::min<long long>(kChunk, bytes - n)), f);
  fclose(f);
  return file;
}

// The event-driven TLS socket as a pure receiver: counts bytes until the server closes.
long long EventReceiver(const std::string& port, TTlsContext* context) {
  TTlsClient s;
  s.SetTlsContext(context);
  long long got = 0;
  bool done = false;
  s.OnSessionConnected = [&](TTcpClient&, uint16_t e) {
    if (e != 0) exit(1);
    s.SetTlsEnable(true);
    s.StartTlsHandshake();
  };
  // Received data is only counted, then discarded.
  s.OnDataAvailable = [&](TTcpClient& sock, uint16_t) {
    char buf[4096];
    int n = sock.Receive(buf, sizeof buf);
    if (n > 0) got += n;
  };
  s.OnSessionClosed = [&](TTcpClient&, uint16_t) {
    done = true;
    PostQuitRequest();
  };
  s.SetAddr("127.0.0.1");
  s.SetPort(port);
  s.Connect();
  while (!done) s.RunLoop();
  return got;
}

void MakeCertificate() {
  char tmpl[] = "/tmp/qvn-bench-XXXXXX";
  gCertDir = mkdtemp(tmpl);
  qvn::test::Certificate::SelfSigned().WritePem(gCertDir + "/cert.pem", gCertDir + "/key.pem");
}

// The ratio is mbps over reference, so a row measured against itself prints 1.00.
void Row(const char* what, double mbps, double reference, const char* against) {
  printf("  %-44s %9.1f MB/s   ratio %.2f vs %s\n", what, mbps, mbps / reference, against);
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that a write to a peer that has already closed returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  std::string which = argc > 1 ? argv[1] : "all";
  // Size in megabytes, 200 by default. For example, 200 gives 209715200 bytes.
  long long mb = argc > 2 ? std::atoll(argv[2]) : 200;
  long long bytes = mb * 1024 * 1024;
  MakeCertificate();
  // Becomes s_client's stdin, so it sends nothing to s_server.
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  TTlsContext context;
  context.SetCAFile(gCertDir + "/cert.pem");  // the server's own certificate is trusted: the chain is checked
  SSL_CTX* blockingCtx = SSL_CTX_new(TLS_client_method());
  // Measures wall time around f, including the server thread's accepts and reads.
  auto timed = [](const std::function<void()>& f) {
    auto start = Clock::now();
    f();
    return Seconds(start);
  };

  if (which == "all" || which == "plain") {
    printf("plain TCP, %lld MB over loopback:\n", mb);
    double ours, posix;
    {
      // Each measurement gets its own server in its own block. The destructor joins at the closing
      // brace, after the time is taken.
      SinkServer server(false, bytes, 1);
      ours = timed([&] { EventClient(false, server.Port(), bytes, nullptr); });
    }
    {
      SinkServer server(false, bytes, 1);
      posix = timed([&] { BlockingClient(nullptr, server.Port(), bytes); });
    }
    Row("blocking POSIX socket", mb / posix, mb / posix, "blocking POSIX");
    Row("TTcpClient (event loop)", mb / ours, mb / posix, "blocking POSIX");
  }
  if (which == "all" || which == "tls") {
    printf("TLS, %lld MB over loopback:\n", mb);
    double ours, blocking, oursToSServer, sclient;
    {
      SinkServer server(true, bytes, 1);
      ours = timed([&] { EventClient(true, server.Port(), bytes, &context); });
    }
    {
      SinkServer server(true, bytes, 1);
      blocking = timed([&] { BlockingClient(blockingCtx, server.Port(), bytes); });
    }
    std::string payload = MakePayload(bytes);
    long long received = 0;
    // The reverse direction: s_server sends and our socket receives, compared below against
    // s_client doing the same.
    oursToSServer =
        TimeFromSServer(payload, [&](int port) { received = EventReceiver(std::to_string(port), &context); });
    long long clientGot = 0;
    sclient = TimeFromSServer(payload, [&](int port) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) exit(1);
      pid_t client =
          Spawn({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)}, devnull, fds[1]);
      close(fds[1]);
      static char buf[kChunk];
      // With -quiet, s_client writes what it receives to its stdout (this pipe), which is read
      // until s_client closes it.
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) clientGot += n;
      close(fds[0]);
      waitpid(client, nullptr, 0);
    });
    // The s_client count may exceed bytes because the pipe also carries its stderr; the TTlsClient
    // count must match exactly.
    if (received != bytes || clientGot < bytes)
      fprintf(stderr, "short transfer: TTlsClient %lld, s_client %lld of %lld bytes\n", received, clientGot, bytes);
    Row("blocking OpenSSL client -> OpenSSL server", mb / blocking, mb / blocking, "blocking OpenSSL");
    Row("TTlsClient -> OpenSSL server", mb / ours, mb / blocking, "blocking OpenSSL");
    Row("openssl s_server -> openssl s_client", mb / sclient, mb / sclient, "s_client");
    Row("openssl s_server -> TTlsClient", mb / oursToSServer, mb / sclient, "s_client");
  }
  if (which == "all" || which == "conn") {
    // Plain runs use 2000 connections and TLS runs 300; each rate below divides by its own count.
    const int n = 2000, nTls = 300;
    printf("connections per second (connect, ping/pong, close):\n");
    double ours, posix, oursTls, blockingTls;
    {
      SinkServer server(false, 0, n);
      ours = timed([&] {
        for (int i = 0; i < n; ++i) EventClient(false, server.Port(), 0, nullptr);
      });
    }
    {
      SinkServer server(false, 0, n);
      posix = timed([&] {
        for (int i = 0; i < n; ++i) BlockingClient(nullptr, server.Port(), 0);
      });
    }
    {
      SinkServer server(true, 0, nTls);
      oursTls = timed([&] {
        for (int i = 0; i < nTls; ++i) EventClient(true, server.Port(), 0, &context);
      });
    }
    {
      SinkServer server(true, 0, nTls);
      blockingTls = timed([&] {
        for (int i = 0; i < nTls; ++i) BlockingClient(blockingCtx, server.Port(), 0);
      });
    }
    printf("  %-44s %9.0f /s\n", "blocking POSIX socket", n / posix);
    // posix / ours equals the rate ratio. Example: 2000 connections in 1 s and in 2 s give 2000/s
    // and 1000/s, ratio 0.50.
    printf("  %-44s %9.0f /s   ratio %.2f\n", "TTcpClient", n / ours, posix / ours);
    printf("  %-44s %9.0f /s\n", "blocking OpenSSL", nTls / blockingTls);
    printf("  %-44s %9.0f /s   ratio %.2f\n", "TTlsClient", nTls / oursTls, blockingTls / oursTls);
  }
  SSL_CTX_free(blockingCtx);
  // Removes the certificate and payload directory. main returns 1 if rm fails.
  std::string cleanup = "rm -rf " + gCertDir;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
