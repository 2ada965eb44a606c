// The values every gateway session starts from: its TLS context's (the server's certificate checked
// against the system's CA certificates) and its client's (charset, line wrapping, encodings, headers,
// no authentication, no TLS). The gateway sets its host, port, login
// and TLS choice over them; tests and benchmarks apply them to send as a gateway does.
#pragma once

#include "mime/composer.h"
#include "net/tls_context.h"
#include "smtp/letter.h"
#include "smtp/ssl_smtp_cli.h"

namespace qvn::smtp {

// The TLS context values alone, for a socket without an SMTP client.
void ApplyGatewayTlsDefaults(net::TTlsContext& tls);

// The message values alone (charset, line wrapping, encodings, headers), for a composer without
// a session.
void ApplyComposerDefaults(mime::TMessageComposer& composer);

// The letter's header fields and attachments.
void ApplyLetter(mime::TMessageComposer& composer, const TLetter& letter);

// The client values, with `tls` given the values above and made the client's TLS context; `tls`
// must outlive the client's sessions.
void ApplyGatewayDefaults(TSslSmtpCli& client, net::TTlsContext& tls);

}  // namespace qvn::smtp
