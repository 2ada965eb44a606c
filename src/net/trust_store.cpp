// Shared trust stores: see trust_store.h.
#include "net/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "net/tls_context.h"

namespace qvn::net {
namespace {

// The stamp of the file a store was loaded from. Size -1 is also what SharedTrustStore uses for an
// empty name or a file stat cannot read, so such a store is loaded once and then kept.
struct CachedStore {
  long long modified = 0;  // nanoseconds
  long long size = -1;
  X509_STORE* store = nullptr;  // the cache's reference
};

// Each source's store, under gStoreLock. Kept until the process ends, like the library itself.
std::mutex gStoreLock;
std::map<std::string, CachedStore>& Stores() {
  static auto* stores = new std::map<std::string, CachedStore>;
  return *stores;
}

X509_STORE* Load(const std::string& caFile) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) RaiseLastOpenSslError<ESslContextException>("Cannot make a certificate store");
  // An empty name uses OpenSSL's default certificate locations; otherwise one file is read.
  bool ok =
      caFile.empty() ? X509_STORE_set_default_paths(store) == 1 : X509_STORE_load_file(store, caFile.c_str()) == 1;
  if (!ok) {
    X509_STORE_free(store);
    // The OpenSSL errors of a file load are dropped; the thrown text names the file instead.
    if (caFile.empty()) RaiseLastOpenSslError<ESslContextException>("Cannot load the system's CA certificates");
    ERR_clear_error();
    throw ESslContextException("Cannot load the CA certificates in " + caFile);
  }
  return store;
}

}  // namespace

X509_STORE* SharedTrustStore(const std::string& caFile) {
  CachedStore now;
  struct stat st {};
  // The file is examined before the lock is taken. A file that cannot be examined keeps the stamp
  // {0, -1}.
  if (!caFile.empty() && ::stat(caFile.c_str(), &st) == 0) {
    now.modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    now.size = static_cast<long long>(st.st_size);
  }
  std::lock_guard<std::mutex> guard(gStoreLock);
  CachedStore& cached = Stores()[caFile];
  if (cached.store == nullptr || cached.modified != now.modified || cached.size != now.size) {
    // Load runs before the old store is freed. If it throws, the cached store and its stamp stay
    // as they were.
    now.store = Load(caFile);
    if (cached.store != nullptr) X509_STORE_free(cached.store);
    cached = now;
  }
  // This is the caller's reference; the cache keeps its own.
  X509_STORE_up_ref(cached.store);
  return cached.store;
}

}  // namespace qvn::net
