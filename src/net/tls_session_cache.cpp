// Client TLS sessions kept for resumption: see tls_session_cache.h.
#include "net/tls_session_cache.h"

#include <openssl/ssl.h>

#include <ctime>
#include <vector>

namespace qvn::net {

namespace {

// Enough for every concurrent session to one server to find one: a full TLS 1.3 handshake brings two
// tickets, a resumed one a new ticket for the one it used.
constexpr std::size_t kSessionsPerPeer = 64;
// Peers of one context (in the daemon one: a context is made per server).
constexpr std::size_t kPeers = 16;

int CacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int KeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Seconds a session may be offered: the lifetime the server gave its ticket when shorter than the
// context's session timeout.
long long Lifetime(const SSL_SESSION* session) {
  long long lifetime = SSL_SESSION_get_timeout(session);
  unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(session);
  if (hint != 0 && static_cast<long long>(hint) < lifetime) lifetime = static_cast<long long>(hint);
  return lifetime;
}

}  // namespace

TTlsSessionCache::~TTlsSessionCache() { Clear(); }

void TTlsSessionCache::Attach(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, CacheIndex(), this);
  SSL_CTX_sess_set_new_cb(ctx, NewSession);
}

bool TTlsSessionCache::Bind(SSL* ssl, const std::string* key) {
  SSL_set_ex_data(ssl, KeyIndex(), const_cast<std::string*>(key));
  SSL_SESSION* session = nullptr;
  std::vector<SSL_SESSION*> expired;
  {
    const long long now = static_cast<long long>(std::time(nullptr));
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sessions_.find(*key);
    while (it != sessions_.end() && !it->second.empty() && session == nullptr) {
      SSL_SESSION* newest = it->second.back();
      it->second.pop_back();
      // Past its lifetime a session would only be refused; nor is a certificate checked once trusted
      // for longer than that.
      if (static_cast<long long>(SSL_SESSION_get_time(newest)) + Lifetime(newest) <= now)
        expired.push_back(newest);
      else
        session = newest;
    }
  }
  for (SSL_SESSION* s : expired) SSL_SESSION_free(s);
  if (session == nullptr) return false;
  bool offered = SSL_set_session(ssl, session) == 1;  // takes a reference of its own
  SSL_SESSION_free(session);
  return offered;
}

void TTlsSessionCache::Keep(const std::string& key, SSL_SESSION* session) {
  if (!SSL_SESSION_is_resumable(session)) {
    SSL_SESSION_free(session);
    return;
  }
  SSL_SESSION* dropped = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (sessions_.size() >= kPeers && sessions_.find(key) == sessions_.end()) {
      for (SSL_SESSION* s : sessions_.begin()->second) SSL_SESSION_free(s);
      sessions_.erase(sessions_.begin());
    }
    std::deque<SSL_SESSION*>& kept = sessions_[key];
    kept.push_back(session);
    if (kept.size() > kSessionsPerPeer) {
      dropped = kept.front();
      kept.pop_front();
    }
  }
  if (dropped != nullptr) SSL_SESSION_free(dropped);
}

void TTlsSessionCache::Clear() {
  std::map<std::string, std::deque<SSL_SESSION*>> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    all.swap(sessions_);
  }
  for (auto& [key, kept] : all)
    for (SSL_SESSION* s : kept) SSL_SESSION_free(s);
}

// OpenSSL hands over a reference when this answers 1; with 0 it frees the session itself.
int TTlsSessionCache::NewSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<TTlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CacheIndex()));
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, KeyIndex()));
  if (cache == nullptr || key == nullptr) return 0;  // a connection not bound to a peer keeps nothing
  cache->Keep(*key, session);
  return 1;
}

}  // namespace qvn::net
