// The values every gateway session starts from beyond the client's and its TLS context's own
// defaults: the message's charset and headers. The gateway sets its host, port, login and TLS choice
// over them; tests and benchmarks apply them to send as a gateway does.
#pragma once

#include "mime/composer.h"
#include "net/tls_context.h"
#include "smtp/letter.h"
#include "smtp/ssl_smtp_cli.h"

namespace qvn::smtp {

// The message values alone (charset, line wrapping, encodings, headers), for a composer without
// a session.
void ApplyComposerDefaults(mime::TMessageComposer& composer);

// The letter's header fields and attachments.
void ApplyLetter(mime::TMessageComposer& composer, const TLetter& letter);

// The client values: the message values above, and `tls` made the client's TLS context; `tls` must
// outlive the client's sessions.
void ApplyGatewayDefaults(TSslSmtpCli& client, net::TTlsContext& tls);

}  // namespace qvn::smtp
