// Shared client TLS contexts: see tls_context_cache.h.
#include "net/tls_context_cache.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace qvn::net {

namespace {

// The key, and the CA file's modification time and size when the context was made.
using TStamp = std::pair<long long, long long>;
using TEntryKey = std::pair<TTlsContextKey, TStamp>;

TStamp CaFileStamp(const TTlsContextKey& key) {
  struct stat st {};
  if (!key.verifyPeer || key.caFile.empty() || ::stat(key.caFile.c_str(), &st) != 0) return {0, 0};
  return {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_size)};
}

}  // namespace

std::shared_ptr<TTlsContext> SharedClientContext(const TTlsContextKey& key) {
  static std::mutex lock;
  // Never destroyed: connections may still end while the process exits, and OpenSSL's own clean-up
  // at exit must not come before the contexts are freed.
  static auto* contexts = new std::map<TEntryKey, std::shared_ptr<TTlsContext>>;
  TEntryKey entry{key, CaFileStamp(key)};
  std::lock_guard<std::mutex> guard(lock);
  auto it = contexts->find(entry);
  if (it != contexts->end()) return it->second;
  std::erase_if(*contexts, [](const auto& kept) { return kept.second.use_count() == 1; });
  auto context = std::make_shared<TTlsContext>();
  context->SetVerifyPeer(key.verifyPeer);
  context->SetCAFile(key.caFile);
  (*contexts)[entry] = context;
  return context;
}

}  // namespace qvn::net
