// The TLS sessions a client context keeps for resumption, by the peer each was verified for ("name
// port"): a later connection to that same peer offers one, so the handshake skips the certificate
// exchange and the key agreement's signature. A session is never offered to another name. Each is
// taken out when offered: a TLS 1.3 ticket is meant for one use, and the handshake that resumes an
// older protocol's session puts it back (TTlsPipe). Sessions arrive through OpenSSL's new-session
// callback, on whichever thread runs the handshake: every member takes the cache's own lock.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace qvn::net {

class TTlsSessionCache {
 public:
  TTlsSessionCache() = default;
  ~TTlsSessionCache();
  TTlsSessionCache(const TTlsSessionCache&) = delete;
  TTlsSessionCache& operator=(const TTlsSessionCache&) = delete;

  // Has `ctx` hand the sessions of its connections bound with Bind to this cache, which must outlive it.
  void Attach(SSL_CTX* ctx);
  // Before the handshake of `ssl`: offers the newest session kept for `key` (taking it out; those past
  // their lifetime are dropped), and keeps the sessions the connection receives under `key`, which
  // must outlive `ssl`. True when one was offered.
  bool Bind(SSL* ssl, const std::string* key);
  // Keeps `session` (a reference the cache takes over) under `key`; one that cannot be resumed is freed.
  void Keep(const std::string& key, SSL_SESSION* session);
  // Frees every session kept (the context's settings changed).
  void Clear();

 private:
  static int NewSession(SSL* ssl, SSL_SESSION* session);

  std::mutex lock_;
  std::map<std::string, std::deque<SSL_SESSION*>> sessions_;  // oldest first
};

}  // namespace qvn::net
