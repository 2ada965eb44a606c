// The client TLS contexts shared by every connection to one server with the same TLS settings, so
// that the sessions one connection made are offered by the next (tls_session_cache.h) and the
// context is made once rather than per connection. Process-wide, under its own lock; a context is
// kept while anyone holds it, and unused ones are dropped when a new one is made (the settings changed).
#pragma once

#include <compare>
#include <memory>
#include <string>

#include "net/tls_context.h"

namespace qvn::net {

// What a shared context is chosen by. `tlsMode` is the owner's own number for the kind of TLS
// (from the first byte, after a command): connections of different kinds do not share.
struct TTlsContextKey {
  std::string host;
  std::string port;
  int tlsMode = 0;
  bool verifyPeer = true;
  std::string caFile;  // empty: the system's CA certificates

  auto operator<=>(const TTlsContextKey&) const = default;
};

// The shared context of `key`, with its settings applied (prepared on its first connection). A CA
// file that changed since its context was made (modification time or size) gets a new one, so the new
// certificates are trusted from the next connection on, as with a context per connection.
std::shared_ptr<TTlsContext> SharedClientContext(const TTlsContextKey& key);

}  // namespace qvn::net
