// TLS settings and the OpenSSL context: see tls_context.h.
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/trust_store.h"

namespace qvn::net {

namespace {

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

TSslContext::TSslContext() = default;

TSslContext::~TSslContext() {
  FreeContext();
  if (libraryLoaded_) UnloadTlsLibrary();
}

void TSslContext::FreeContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

#define QVN_CONTEXT_PROPERTY(Type, Name, member) \
  Type TSslContext::Name() const {               \
    std::lock_guard<std::mutex> guard(lock_);    \
    return member;                               \
  }                                              \
  void TSslContext::Set##Name(Type value) {      \
    std::lock_guard<std::mutex> guard(lock_);    \
    member = value;                              \
  }
QVN_CONTEXT_PROPERTY(TSslVersionMethod, SslVersionMethod, versionMethod_)
QVN_CONTEXT_PROPERTY(unsigned, SslOptions, options_)
QVN_CONTEXT_PROPERTY(bool, SslVerifyPeer, verifyPeer_)
QVN_CONTEXT_PROPERTY(unsigned, SslVerifyPeerModes, verifyModes_)
QVN_CONTEXT_PROPERTY(int, SslVerifyDepth, verifyDepth_)
QVN_CONTEXT_PROPERTY(unsigned, SslSessionCacheModes, cacheModes_)
QVN_CONTEXT_PROPERTY(long, SslSessionTimeout, sessionTimeout_)
QVN_CONTEXT_PROPERTY(long, SslSessionCacheSize, sessionCacheSize_)
#undef QVN_CONTEXT_PROPERTY

std::string TSslContext::SslCipherList() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cipherList_;
}

void TSslContext::SetSslCipherList(const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  cipherList_ = value;
}

std::string TSslContext::SslCAFile() const {
  std::lock_guard<std::mutex> guard(lock_);
  return caFile_;
}

void TSslContext::SetSslCAFile(const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  caFile_ = value;
}

SSL_CTX* TSslContext::Context() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ctx_;
}

void TSslContext::PrepareContext() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!libraryLoaded_) {
    LoadTlsLibrary();
    libraryLoaded_ = true;
  }
  FreeContext();
  try {
    // OpenSSL 3 negotiates the version itself; the old fixed-version methods become a pinned version.
    const SSL_METHOD* method = nullptr;
    int pinned = 0;
    switch (versionMethod_) {
      case sslV23:
      case sslV23_CLIENT:
        method = TLS_client_method();
        break;
      case sslV23_SERVER:
        method = TLS_server_method();
        break;
      case sslV3:
        pinned = SSL3_VERSION;
        method = TLS_method();
        break;
      case sslV3_CLIENT:
        pinned = SSL3_VERSION;
        method = TLS_client_method();
        break;
      case sslV3_SERVER:
        pinned = SSL3_VERSION;
        method = TLS_server_method();
        break;
      case sslTLS_V1:
        pinned = TLS1_VERSION;
        method = TLS_method();
        break;
      case sslTLS_V1_CLIENT:
        pinned = TLS1_VERSION;
        method = TLS_client_method();
        break;
      case sslTLS_V1_SERVER:
        pinned = TLS1_VERSION;
        method = TLS_server_method();
        break;
      case sslV2:
      case sslV2_CLIENT:
      case sslV2_SERVER:
        throw ESslContextException("Failed to initialize context");
      default:
        throw ESslContextException("Unknown SslVersionMethod");
    }
    ctx_ = SSL_CTX_new(method);
    if (ctx_ == nullptr) RaiseLastOpenSslError<ESslContextException>("Failed to initialize context");
    if (pinned != 0 &&
        (SSL_CTX_set_min_proto_version(ctx_, pinned) != 1 || SSL_CTX_set_max_proto_version(ctx_, pinned) != 1))
      RaiseLastOpenSslError<ESslContextException>("Failed to initialize context");

    if (!verifyPeer_) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_verify_depth(ctx_, 0);
    } else {
      SSL_CTX_set_verify(ctx_, static_cast<int>(verifyModes_ & 0x7), nullptr);
      SSL_CTX_set_verify_depth(ctx_, verifyDepth_);
      X509_STORE* store = SharedTrustStore(caFile_);
      SSL_CTX_set1_cert_store(ctx_, store);
      X509_STORE_free(store);
    }

    // sslOpt_NO_SSLv2 has no bit: OpenSSL 3 has no SSLv2.
    std::uint64_t bits = 0;
    if (options_ & sslOpt_ALLOW_UNSAFE_LEGACY_RENEGOTIATION) bits |= SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION;
    if (bits != 0) SSL_CTX_set_options(ctx_, bits);

    if (cipherList_.empty()) throw ESslContextException("Cipher list empty");
    if (SSL_CTX_set_cipher_list(ctx_, cipherList_.c_str()) != 1)
      RaiseLastOpenSslError<ESslContextException>("Error loading cipher list");
    // Level 2 refuses anonymous and NULL suites, short keys and SHA-1 signatures whatever the cipher
    // list's text or the host's OpenSSL configuration admit.
    SSL_CTX_set_security_level(ctx_, 2);

    SSL_CTX_set_session_cache_mode(
        ctx_, cacheModes_ & (sslSESS_CACHE_CLIENT | sslSESS_CACHE_SERVER | sslSESS_CACHE_NO_AUTO_CLEAR |
                             sslSESS_CACHE_NO_INTERNAL_LOOKUP | sslSESS_CACHE_NO_INTERNAL_STORE));
    if (!(cacheModes_ & sslSESS_CACHE_NO_INTERNAL_STORE) && sessionCacheSize_ != 20480)
      SSL_CTX_sess_set_cache_size(ctx_, sessionCacheSize_);
    if (cacheModes_ & sslSESS_CACHE_SERVER) SSL_CTX_set_timeout(ctx_, sessionTimeout_);
  } catch (...) {
    FreeContext();
    throw;
  }
}

}  // namespace qvn::net
