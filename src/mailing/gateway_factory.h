// Where the mailing gets its SMTP gateways: one factory, installed at start-up before the worker
// runs (the daemon installs the real gateway; tests install a recorder). Nothing else in the
// mailing knows which kind of gateway it gets. Written before the worker starts, read-only after.
#pragma once

#include <functional>
#include <memory>

#include "smtp/gateway_interface.h"

namespace qvn {

using GatewayFactory = std::function<std::unique_ptr<ISmtpGateway>()>;

// Replaces the factory; an empty one removes it.
void SetGatewayFactory(GatewayFactory factory);

// A new gateway, not started. Raises qvn::Error when no factory is installed or it gives none.
std::unique_ptr<ISmtpGateway> CreateGateway();

// How a stop ends the sessions still running once its grace has run out; installed with the
// factory. Without one, those sessions are left to end on their own.
void SetGatewayAbort(std::function<void()> abort);
void AbortGateways();

}  // namespace qvn
