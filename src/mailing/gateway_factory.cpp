/*
 * Keeps one process-wide gateway factory and one abort hook, each replaced by its setter, and
 * hands out gateways only through CreateGateway, which raises rather than return null.
 */
#include "mailing/gateway_factory.h"

#include "base/error.h"

namespace qvn {
namespace {

GatewayFactory Factory;       // set during start-up, before the worker exists
std::function<void()> Abort;  // likewise

}  // namespace

void SetGatewayFactory(GatewayFactory factory) { Factory = std::move(factory); }

std::unique_ptr<ISmtpGateway> CreateGateway() {
  if (!Factory) throw Error("No SMTP gateway is installed");
  std::unique_ptr<ISmtpGateway> gateway = Factory();
  if (!gateway) throw Error("SMTP gateway not created");
  return gateway;
}

void SetGatewayAbort(std::function<void()> abort) { Abort = std::move(abort); }

void AbortGateways() {
  // With no hook installed the call does nothing.
  if (Abort) Abort();
}

}  // namespace qvn
