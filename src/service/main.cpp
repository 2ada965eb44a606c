// qvnmd: the QVN Mail Daemon.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "mailing/gateway_factory.h"
#include "service/host.h"
#include "service/main_thread.h"
#include "smtp/smtp_gateway.h"

int main(int argc, char** argv) {
  // Every letter the worker hands over goes out through a real SMTP gateway.
  // A gateway starts its session's Open on the main thread, which the host serves.
  qvn::TSmtpGateway::SetMainThreadCall(qvn::Synchronize);
  qvn::SetGatewayFactory([] { return std::make_unique<qvn::TSmtpGateway>(); });
  qvn::SetGatewayAbort(qvn::TSmtpGateway::AbortRunning);
  int status = qvn::RunMain(argc, argv);
  // Gateways still mid-session at the stop are not waited for: leave without running the static
  // destructors (settings, journal, TLS library) under them.
  if (qvn::TSmtpGateway::Running() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
