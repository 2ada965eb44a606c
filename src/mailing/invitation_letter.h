// How the daemon dresses an invitation and the gateway that carries it: the one place that says
// which settings become the letter's sender, subject and body and the session's host, port, login
// and TLS mode. The worker, `--send-test` and `--preview` all build their letters here, so what an
// operator tries is what the clients receive. Reads the settings and templates (read-only after
// start-up); safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mailing/invitation.h"
#include "smtp/gateway_interface.h"
#include "smtp/letter_body.h"

namespace qvn {

// The invitation to `address`: sender and subject from the settings, the body the header
// template, the credentials block and the footer template (shared, not copied).
std::unique_ptr<TInvitation> MakeInvitation(int32_t id, const std::string& description, const std::string& address,
                                            const std::vector<TLetterBody::Text>& block);

// Sets the gateway's server, port, login, authentication and TLS mode from the settings.
void ConfigureGateway(ISmtpGateway& gateway);

}  // namespace qvn
