// qvnmd: the QVN Mail Daemon.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "mailing/gateway_factory.h"
#include "service/host.h"
#include "smtp/smtp_gateway.h"

int main(int argc, char** argv) {
  // Every letter the worker hands over goes out through a real SMTP gateway thread.
  qvn::SetGatewayFactory([] { return std::make_unique<qvn::TSmtpGateway>(); });
  int status = qvn::RunMain(argc, argv);
  // Gateways still mid-session at the stop are not waited for: leave without running the static
  // destructors (settings, journal, TLS library) under them.
  if (qvn::TSmtpGateway::Running() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
