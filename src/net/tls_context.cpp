// TLS settings and the OpenSSL context: see tls_context.h.
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/trust_store.h"

namespace qvn::net {

namespace {

constexpr int kVerifyDepth = 9;  // issuers above the server's certificate

// Process-wide TLS library references, under the TLS lock. OpenSSL 3 initialises itself once and is
// thread-safe; its global state is released by the library at process exit, since it cannot be
// initialised again after an explicit cleanup.
std::mutex gTlsLock;
int gTlsReferences = 0;

}  // namespace

void LoadTlsLibrary() {
  std::lock_guard<std::mutex> guard(gTlsLock);
  if (gTlsReferences == 0 &&
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    RaiseLastOpenSslError("Unable to initialise the OpenSSL library");
  ++gTlsReferences;
}

void UnloadTlsLibrary() {
  std::lock_guard<std::mutex> guard(gTlsLock);
  if (gTlsReferences > 0) --gTlsReferences;
}

std::string LastOpenSslErrorText(const std::string& text, bool wholeQueue) {
  std::string message = "\r\n";
  if (!text.empty()) message += text + "\r\n";
  char buf[120];
  unsigned long error = ERR_get_error();
  if (error != 0) {
    ERR_error_string_n(error, buf, sizeof buf);
    message += buf;
    if (wholeQueue) {
      while ((error = ERR_get_error()) != 0) {
        ERR_error_string_n(error, buf, sizeof buf);
        message += "\r\n";
        message += buf;
      }
    }
  }
  message += "\r\n";
  ERR_clear_error();
  return message;
}

TTlsContext::TTlsContext() = default;

TTlsContext::~TTlsContext() {
  FreeContext();
  if (libraryLoaded_) UnloadTlsLibrary();
}

void TTlsContext::FreeContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

#define QVN_CONTEXT_PROPERTY(Type, Name, member) \
  Type TTlsContext::Name() const {               \
    std::lock_guard<std::mutex> guard(lock_);    \
    return member;                               \
  }                                              \
  void TTlsContext::Set##Name(Type value) {      \
    std::lock_guard<std::mutex> guard(lock_);    \
    member = value;                              \
  }
QVN_CONTEXT_PROPERTY(bool, VerifyPeer, verifyPeer_)
#undef QVN_CONTEXT_PROPERTY

std::string TTlsContext::CipherList() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cipherList_;
}

void TTlsContext::SetCipherList(const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  cipherList_ = value;
}

void TTlsContext::SetCAFile(const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  caFile_ = value;
}

SSL_CTX* TTlsContext::Context() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ctx_;
}

void TTlsContext::PrepareContext() {
  std::lock_guard<std::mutex> guard(lock_);
  PrepareLocked();
}

void TTlsContext::PrepareOnce() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ctx_ == nullptr) PrepareLocked();
}

void TTlsContext::PrepareLocked() {
  if (!libraryLoaded_) {
    LoadTlsLibrary();
    libraryLoaded_ = true;
  }
  FreeContext();
  sessions_.Clear();  // verified under the settings of the context they came from
  try {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) RaiseLastOpenSslError<ESslContextException>("Failed to initialize context");

    if (!verifyPeer_) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_verify_depth(ctx_, 0);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_verify_depth(ctx_, kVerifyDepth);
      X509_STORE* store = SharedTrustStore(caFile_);
      SSL_CTX_set1_cert_store(ctx_, store);
      X509_STORE_free(store);
    }

    if (cipherList_.empty()) throw ESslContextException("Cipher list empty");
    if (SSL_CTX_set_cipher_list(ctx_, cipherList_.c_str()) != 1)
      RaiseLastOpenSslError<ESslContextException>("Error loading cipher list");
    // Level 2 refuses anonymous and NULL suites, short keys and SHA-1 signatures whatever the cipher
    // list's text or the host's OpenSSL configuration admit.
    SSL_CTX_set_security_level(ctx_, 2);

    // Client sessions go to the context's own cache, by peer; OpenSSL's internal store would keep every
    // session of a long-lived context with no way to choose among them.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    sessions_.Attach(ctx_);
  } catch (...) {
    FreeContext();
    throw;
  }
}

}  // namespace qvn::net
