// The trusted CA certificates the TLS contexts verify servers against, loaded once per source and
// shared: reading the system's bundle takes far longer than a handshake, and every SMTP session has a
// context of its own. A store is reloaded when its file changed (its modification time or size).
// The cache is process-wide, under its own lock; a shared store is read-only for its users.
#pragma once

#include <string>

typedef struct x509_store_st X509_STORE;

namespace qvn::net {

// A new reference to the store of `caFile` (PEM certificates), or of the system's store when it is
// empty; the caller frees it with X509_STORE_free (SSL_CTX_set1_cert_store takes a reference of its
// own). Raises ESslContextException "Cannot load the CA certificates in <file>" or "Cannot load the
// system's CA certificates"; nothing is cached then.
X509_STORE* SharedTrustStore(const std::string& caFile);

}  // namespace qvn::net
