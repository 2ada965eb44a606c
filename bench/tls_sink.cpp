// The SMTP sink of daemon_throughput.py's TLS runs, as a process of its own: smtp_tls_sink.h on a
// given loopback port, presenting a certificate for localhost and 127.0.0.1 issued by a throwaway test
// authority whose certificate it writes to CAFILE (the daemon's TlsCAFile). On SIGUSR1 it writes
// SUMMARY (whole, by renaming) and goes on; on SIGTERM or SIGINT it writes it and exits. The summary:
// the messages, handshakes, resumed handshakes, the first wave of full handshakes (before the first
// resumed one), the mean message size, and one line per recipient with the letters it got.
//
//     bench_tls_sink plain|implicit|starttls PORT CAFILE SUMMARY
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "smtp_tls_sink.h"
#include "support/certificates.h"

int main(int argc, char** argv) {
  const std::map<std::string, bench::SmtpTlsSink::Mode> modes = {{"plain", bench::SmtpTlsSink::kPlain},
                                                                 {"implicit", bench::SmtpTlsSink::kImplicit},
                                                                 {"starttls", bench::SmtpTlsSink::kStartTls}};
  if (argc != 5 || modes.count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: bench_tls_sink plain|implicit|starttls PORT CAFILE SUMMARY\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread inherits it; sigwait below takes them
  signal(SIGPIPE, SIG_IGN);

  const auto authority = qvn::test::Certificate::SelfSigned("bench authority");
  const auto server = qvn::test::Certificate::IssuedBy(authority, "localhost", {.altNames = "IP:127.0.0.1"});
  authority.WriteCertPem(argv[3]);
  SSL_CTX* ctx = server.NewServerContext();

  std::mutex lock;  // guards perRecipient and bytes
  std::map<std::string, int> perRecipient;
  unsigned long long bytes = 0;
  auto taken = [&](const std::vector<std::string>& recipients, size_t size) {
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& r : recipients) ++perRecipient[r];
    bytes += size;
  };
  auto* sink = new bench::SmtpTlsSink(modes.at(argv[1]), ctx, std::atoi(argv[2]), taken);
  std::printf("listening on 127.0.0.1:%d\n", sink->Port());
  std::fflush(stdout);
  for (;;) {
    int caught = 0;
    sigwait(&stop, &caught);
    // Connections still open are not waited for: the counts are written as they stand.
    const std::string part = std::string(argv[4]) + ".part";
    FILE* out = std::fopen(part.c_str(), "w");
    if (out == nullptr) return 1;
    {
      std::lock_guard<std::mutex> guard(lock);
      const int messages = sink->Messages();
      std::fprintf(out, "messages %d\nhandshakes %d\nresumed %d\nfirst_wave %d\nmean_size %llu\n", messages,
                   sink->Handshakes(), sink->Resumed(), sink->FirstWave(), messages > 0 ? bytes / messages : 0ULL);
      for (const auto& [recipient, count] : perRecipient) std::fprintf(out, "rcpt %s %d\n", recipient.c_str(), count);
    }
    std::fclose(out);
    std::rename(part.c_str(), argv[4]);
    if (caught != SIGUSR1) break;
  }
  std::printf("messages %d, handshakes %d, resumed %d\n", sink->Messages(), sink->Handshakes(), sink->Resumed());
  std::fflush(stdout);
  std::_Exit(0);
}
