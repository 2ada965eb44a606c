// Every address of SMTPHost, IPv6 included, in the resolver's order: a letter's session (the client
// as the gateway configures it) and --check's probe reach the same server, name the address that
// answered, and fail the same way for a name without an address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "net/host_lookup.h"
#include "net/tls_context.h"
#include "request_runner.h"
#include "service/smtp_probe.h"
#include "smtp/gateway_defaults.h"
#include "support/private_hosts.h"

namespace qvn::smtp::test {
namespace {

// A plain SMTP server of the test's own on one address ("127.0.0.1" or "::1"): a greeting, 250 to
// every command, 221 to QUIT. Serves one connection at a time on its own thread.
class Responder {
 public:
  explicit Responder(const char* address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET6, address, &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
      length = sizeof *sin6;
    } else {
      inet_pton(AF_INET, address, &sin->sin_addr);
      sin->sin_family = AF_INET;
      length = sizeof *sin;
    }
    listen_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(listen_, 8) != 0)
      throw std::runtime_error(std::string("cannot listen on ") + address);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(storage.ss_family == AF_INET6 ? sin6->sin6_port : sin->sin_port);
    if (pipe(stop_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int Port() const { return port_; }

 private:
  // Waits for `fd` to be readable; false once the test stops the server.
  bool WaitFor(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0;
  }
  void Serve() {
    while (WaitFor(listen_)) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Talk(fd);
      close(fd);
    }
  }
  void Talk(int fd) {
    auto say = [fd](const std::string& text) { return send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0; };
    if (!say("220 test ready\r\n")) return;
    std::string in;
    char buffer[512];
    while (WaitFor(fd)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, size_t(n));
      for (size_t end; (end = in.find("\r\n")) != std::string::npos; in.erase(0, end + 2)) {
        const std::string line = in.substr(0, end);
        if (line.starts_with("QUIT")) {
          say("221 bye\r\n");
          return;
        }
        if (!say(line.starts_with("EHLO") ? "250 test\r\n" : "250 ok\r\n")) return;
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// What a letter's session does first: the client as the gateway configures it opens a session.
struct SessionResult {
  Outcome open;
  std::vector<std::string> display;
};
SessionResult OpenSession(const std::string& host, int port) {
  net::TTlsContext tls;
  TSslSmtpCli client;
  ApplyGatewayDefaults(client, tls);
  client.Host = host;
  client.Port = std::to_string(port);
  RequestRunner run(client);
  SessionResult result{run.Open(), {}};
  if (result.open.errorCode == 0) run.Quit();
  result.display = run.display;
  return result;
}

// --check's SMTP steps against host:port, plain and without AUTH: the printed lines.
std::string Probe(const std::string& host, int port) {
  const Settings saved = gSettings;
  gSettings.SMTPHost = host;
  gSettings.SMTPPort = port;
  gSettings.Tls = 0;
  gSettings.AuthRequired = false;
  std::FILE* out = std::tmpfile();
  Checklist list(out);
  ProbeSmtpServer(list, std::chrono::seconds(20));
  gSettings = saved;
  std::string text(size_t(std::ftell(out)), '\0');
  std::rewind(out);
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  return text;
}

// Outside the child: runs the test again where two.qvn.test is ::1, then 127.0.0.1 (a private
// /etc/hosts), expects it to pass there, and answers false. Inside: true, the test runs its body.
bool UnderTwoAddressName() {
  if (qvn::test::UnderPrivateHosts()) return true;
  std::optional<qvn::test::HostsRun> run = qvn::test::RerunUnderHosts("::1 two.qvn.test\n127.0.0.1 two.qvn.test\n");
  if (run) {
    EXPECT_EQ(run->status, 0) << run->output;
  } else if (std::getenv("CI")) {
    ADD_FAILURE() << "no private mount namespace for /etc/hosts";
  } else {
    [] { GTEST_SKIP() << "a private /etc/hosts needs root and unshare"; }();
  }
  return false;
}

bool Shows(const std::vector<std::string>& display, const std::string& line) {
  return std::find(display.begin(), display.end(), line) != display.end();
}

TEST(EveryAddress, AnIPv6AddressIsReachedByTheSessionAndTheCheck) {
  Responder server("::1");
  SessionResult session = OpenSession("::1", server.Port());
  EXPECT_EQ(session.open.errorCode, 0) << session.open.errorMessage;
  EXPECT_TRUE(Shows(session.display, "! Connected to ::1")) << ::testing::PrintToString(session.display);

  const std::string check = Probe("::1", server.Port());
  EXPECT_NE(check.find("OK    smtp connect: connected to [::1]:" + std::to_string(server.Port()) + "\n"),
            std::string::npos)
      << check;
  EXPECT_EQ(check.find("FAIL"), std::string::npos) << check;
}

// The name's first address (::1) refuses; its second (127.0.0.1) answers.
TEST(EveryAddress, AnAddressThatRefusesIsFollowedByTheNext) {
  if (!UnderTwoAddressName()) return;
  std::vector<std::string> addresses;
  ASSERT_EQ(net::LookupHost("two.qvn.test", addresses), 0);
  ASSERT_EQ(addresses, (std::vector<std::string>{"::1", "127.0.0.1"})) << "the resolver's order";

  Responder server("127.0.0.1");
  const std::string port = std::to_string(server.Port());
  SessionResult session = OpenSession("two.qvn.test", server.Port());
  EXPECT_EQ(session.open.errorCode, 0) << session.open.errorMessage;
  EXPECT_TRUE(Shows(session.display, "! ::1: 500 Connection refused (Winsock error #10061)"))
      << ::testing::PrintToString(session.display);
  EXPECT_TRUE(Shows(session.display, "! Connected to 127.0.0.1")) << ::testing::PrintToString(session.display);

  const std::string check = Probe("two.qvn.test", server.Port());
  EXPECT_NE(check.find("OK    smtp resolve: two.qvn.test is [::1]:" + port + " 127.0.0.1:" + port + "\n"),
            std::string::npos)
      << check;
  EXPECT_NE(check.find("OK    smtp connect: connected to 127.0.0.1:" + port + "\n"), std::string::npos) << check;
  EXPECT_EQ(check.find("FAIL"), std::string::npos) << check;
}

// Every address refuses: the last error is the session's error, and the check names each.
TEST(EveryAddress, WhenNoAddressAnswersTheLastErrorIsReported) {
  if (!UnderTwoAddressName()) return;
  int port = 0;
  {
    Responder gone("127.0.0.1");
    port = gone.Port();
  }
  SessionResult session = OpenSession("two.qvn.test", port);
  // As from a name with the one address that refused last.
  EXPECT_EQ(session.open, (Outcome{smtpOpen, 500, "500 Connection refused (Winsock error #10061)"}));
  EXPECT_TRUE(Shows(session.display, "! ::1: 500 Connection refused (Winsock error #10061)"))
      << ::testing::PrintToString(session.display);

  const std::string check = Probe("two.qvn.test", port);
  const std::string p = std::to_string(port);
  EXPECT_NE(
      check.find("FAIL  smtp connect: [::1]:" + p + ": Connection refused; 127.0.0.1:" + p + ": Connection refused - "),
      std::string::npos)
      << check;
}

TEST(EveryAddress, ANameWithoutAnAddressFailsTheSessionAndTheCheck) {
  SessionResult session = OpenSession("no-such-host.invalid", 25);
  EXPECT_EQ(session.open, (Outcome{smtpOpen, 11001, "500 Host not found (Winsock error #11001)"}));

  const std::string check = Probe("no-such-host.invalid", 25);
  EXPECT_NE(check.find("FAIL  smtp resolve: no-such-host.invalid: "), std::string::npos) << check;
}

}  // namespace
}  // namespace qvn::smtp::test
