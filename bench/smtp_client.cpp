// SMTP client benchmark: N messages, one session each (connect, greeting, HELO, MAIL, RCPT, DATA with
// about 1.5 KB of lines, QUIT), sent to Postfix's smtp-sink on loopback by TSslSmtpCli, sequentially and
// from 32 threads, and the same work by Postfix's smtp-source and by Python's smtplib. Prints messages
// per second and the ratios (client rate over the other's rate). Usage: bench_smtp_client [N] (default 2000);
// bench_smtp_client N --to PORT THREADS runs only the client against a sink already listening on PORT, so
// that an outside timer can compare it with smtp-source run the same way. bench_smtp_client N --tls runs
// the client from 32 threads against a sink of its own (smtp_tls_sink.h) in plain text, with TLS from the
// first byte and with STARTTLS, each TLS mode unverified, verified with a test CA as TlsCAFile, and
// verified with the system's bundle plus that CA (the host an address in the certificate), so that
// the cost of TLS and of verification shows. The sessions share one TLS context per mode and trust, as the
// daemon's do, so that later handshakes resume a session of earlier ones; the sink counts those. On 2
// cores shared with other builds, 2,000 messages: 1,250-1,340 msg/s in each TLS mode with a context per
// session, 2,230-2,600 with the shared context (98.4-99.5 % resumed), 12,700-14,200 in plain text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/event_target.h"
#include "net/tls_context_cache.h"
#include "smtp/gateway_defaults.h"
#include "smtp/ssl_smtp_cli.h"
#include "smtp_tls_sink.h"
#include "support/certificates.h"
#include "support/free_port.h"
#include "support/test_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 32;

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

pid_t Spawn(std::vector<std::string> args, bool quiet) {
  std::fflush(stdout);  // the child must not write our buffered lines again
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Seconds a child command takes, or -1 when it fails.
double TimeCommand(std::vector<std::string> args) {
  auto start = Clock::now();
  pid_t pid = Spawn(std::move(args), true);
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

std::vector<std::string> BodyLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 24; ++i)
    lines.push_back("Line " + std::to_string(i) + " of the benchmark letter, " +
                    std::string(size_t(26), char('a' + i % 26)));
  return lines;  // about 1.5 KB with the line ends
}

// The client's TLS: the mode, and the CA file that makes the server's certificate valid (empty: no
// verification).
struct ClientTls {
  qvn::smtp::TSmtpTlsType mode = qvn::smtp::smtpTlsNone;
  std::string caFile;
};

// Sends `count` messages, one session each, on the calling thread; answers how many were accepted.
int SendMessages(int port, int count, const ClientTls& setup) {
  const std::vector<std::string> body = BodyLines();
  qvn::net::TTlsContext firstTls;
  qvn::smtp::TSslSmtpCli client;
  qvn::smtp::ApplyGatewayDefaults(client, firstTls);
  client.TlsType = setup.mode;
  client.Host = "127.0.0.1";
  client.Port = std::to_string(port);
  client.SignOn = "bench";
  client.Message.HdrFrom = "sender@example.com";
  client.Message.HdrTo = "client@example.org";
  client.Message.HdrSubject = "Invitation - QVN";
  client.FromName = "sender@example.com";
  client.AddRecipients("client@example.org", "", "");
  client.Message.OnGetData = [&body](int lineNum, char* line, int, bool& more) {
    if (lineNum > int(body.size())) {
      more = false;
      return;
    }
    std::memcpy(line, body[size_t(lineNum - 1)].c_str(), body[size_t(lineNum - 1)].size() + 1);
  };
  int accepted = 0;
  bool failed = false;
  client.OnRequestDone = [&](qvn::smtp::TSslSmtpCli& c, qvn::smtp::TSmtpRequest rq, uint16_t code) {
    if (code != 0) {
      std::fprintf(stderr, "request %d failed: %u %s\n", int(rq), code, c.ErrorMessage().c_str());
      failed = true;
      c.Quit();
      return;
    }
    if (rq == qvn::smtp::smtpOpen) {
      c.Mail();
    } else if (rq == qvn::smtp::smtpMail) {
      ++accepted;
      c.Quit();
    } else if (rq == qvn::smtp::smtpQuit) {
      qvn::net::PostQuitRequest();
    }
  };
  // The context every session to this sink with these settings shares, as the gateways' do.
  std::shared_ptr<qvn::net::TTlsContext> tls =
      qvn::net::SharedClientContext({client.Host, client.Port, int(setup.mode), !setup.caFile.empty(), setup.caFile});
  client.SetTlsContext(tls.get());
  for (int i = 0; i < count && !failed; ++i) {
    client.Open();
    client.RunLoop();
  }
  client.SetTlsContext(&firstTls);
  return accepted;
}

double RunClient(int port, int total, int threads, const ClientTls& setup = {}) {
  std::atomic<int> accepted{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    int share = total / threads + (t < total % threads ? 1 : 0);
    workers.emplace_back([&, share] { accepted += SendMessages(port, share, setup); });
  }
  for (std::thread& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (accepted != total) std::fprintf(stderr, "only %d of %d messages accepted\n", accepted.load(), total);
  return seconds;
}

const char kSmtplib[] = R"(
import smtplib, sys
from concurrent.futures import ThreadPoolExecutor
port, total, threads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = "".join("Line %d of the benchmark letter, %s\r\n" % (i, chr(97 + i % 26) * 26) for i in range(24))
msg = ("From: sender@example.com\r\nTo: client@example.org\r\nSubject: Invitation - QVN\r\n\r\n" + body).encode()
def send(n):
    for _ in range(n):
        s = smtplib.SMTP("127.0.0.1", port, local_hostname="bench")
        s.sendmail("sender@example.com", ["client@example.org"], msg)
        s.quit()
shares = [total // threads + (1 if t < total % threads else 0) for t in range(threads)]
with ThreadPoolExecutor(threads) as pool:
    list(pool.map(send, shares))
)";

void Report(const char* mode, int total, double client, double source, double smtplib) {
  auto rate = [total](double s) { return s > 0 ? total / s : 0.0; };
  std::printf(
      "%-12s client %8.0f msg/s | smtp-source %8.0f msg/s | smtplib %8.0f msg/s | client/smtp-source %.2f"
      " | client/smtplib %.2f\n",
      mode, rate(client), rate(source), rate(smtplib), source > 0 ? source / client : 0.0,
      smtplib > 0 ? smtplib / client : 0.0);
}

}  // namespace

// The --tls runs: each mode against the sink, 32 threads.
void RunTls(int total) {
  signal(SIGPIPE, SIG_IGN);  // a session the client ended early must not end the sink
  const auto authority = qvn::test::Certificate::SelfSigned("bench authority");
  const auto server = qvn::test::Certificate::IssuedBy(authority, "localhost", {.altNames = "IP:127.0.0.1"});
  char dir[] = "/tmp/qvn-bench-XXXXXX";
  const std::string caFile = std::string(mkdtemp(dir)) + "/ca.pem";
  authority.WriteCertPem(caFile);
  // The system's bundle with the test CA in it: what verifying against a public CA costs.
  const std::string bundle = std::string(dir) + "/bundle.pem";
  qvn::test::WriteFile(bundle, qvn::test::ReadFile("/etc/ssl/certs/ca-certificates.crt") + qvn::test::ReadFile(caFile));
  SSL_CTX* ctx = server.NewServerContext();
  struct Run {
    const char* name;
    bench::SmtpTlsSink::Mode sink;
    qvn::smtp::TSmtpTlsType client;
    const std::string* trust;  // the CA file; null: TlsVerify=0
  };
  std::printf("%d messages of about 1.5 KB, one session each, %d threads, to the bench's own sink\n", total, kThreads);
  using bench::SmtpTlsSink;
  using qvn::smtp::smtpTlsImplicit, qvn::smtp::smtpTlsStartTls;
  for (const Run& r : {Run{"plain", SmtpTlsSink::kPlain, qvn::smtp::smtpTlsNone, nullptr},
                       Run{"Tls=1 TlsVerify=0", SmtpTlsSink::kImplicit, smtpTlsImplicit, nullptr},
                       Run{"Tls=1 CA file", SmtpTlsSink::kImplicit, smtpTlsImplicit, &caFile},
                       Run{"Tls=1 system bundle", SmtpTlsSink::kImplicit, smtpTlsImplicit, &bundle},
                       Run{"Tls=2 TlsVerify=0", SmtpTlsSink::kStartTls, smtpTlsStartTls, nullptr},
                       Run{"Tls=2 CA file", SmtpTlsSink::kStartTls, smtpTlsStartTls, &caFile},
                       Run{"Tls=2 system bundle", SmtpTlsSink::kStartTls, smtpTlsStartTls, &bundle}}) {
    SmtpTlsSink sink(r.sink, ctx);
    double seconds = RunClient(sink.Port(), total, kThreads, {r.client, r.trust != nullptr ? *r.trust : ""});
    std::printf("%-20s client %8.0f msg/s (%d taken, %d of %d handshakes resumed)\n", r.name, total / seconds,
                sink.Messages(), sink.Resumed(), sink.Handshakes());
  }
  SSL_CTX_free(ctx);
  unlink(caFile.c_str());
  unlink(bundle.c_str());
  rmdir(dir);
}

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (argc == 3 && std::strcmp(argv[2], "--tls") == 0) {
    RunTls(total);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[2], "--to") == 0) {
    double seconds = RunClient(std::atoi(argv[3]), total, std::atoi(argv[4]));
    std::printf("client %.0f msg/s\n", total / seconds);
    return 0;
  }
  int port = qvn::test::FreePort();
  pid_t sink = Spawn({"/usr/sbin/smtp-sink", "-u", "nobody", "127.0.0.1:" + std::to_string(port), "256"}, true);
  for (int i = 0; i < 500 && !PortOpen(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string target = "127.0.0.1:" + std::to_string(port);
  std::printf("%d messages of about 1.5 KB, one session each, to smtp-sink on %s\n", total, target.c_str());

  for (int threads : {1, kThreads}) {
    double client = RunClient(port, total, threads);
    double source =
        TimeCommand({"/usr/sbin/smtp-source", "-s", std::to_string(threads), "-m", std::to_string(total), "-l", "1500",
                     "-M", "bench", "-f", "sender@example.com", "-t", "client@example.org", target});
    double smtplib = TimeCommand(
        {"/usr/bin/python3", "-c", kSmtplib, std::to_string(port), std::to_string(total), std::to_string(threads)});
    Report(threads == 1 ? "sequential" : "32 threads", total, client, source, smtplib);
  }
  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);
  return 0;
}
