// TLS settings shared by connections, and the OpenSSL context made from them. Client side only: no
// certificate or key of our own is loaded; with SslVerifyPeer the trusted CA certificates are. Every setter and
// PrepareContext take the context's own lock.
#pragma once

#include <mutex>
#include <string>

#include "net/socket_errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qvn::net {

// "SSL requires a context object", "Failed to initialize context", "Cipher list empty", ...
class ESslContextException : public ESocketException {
 public:
  using ESocketException::ESocketException;
  const char* ClassName() const override { return "ESslContextException"; }
};

// An OpenSSL failure, its message carrying the OpenSSL error queue.
class EOpenSslError : public ESocketException {
 public:
  using ESocketException::ESocketException;
  const char* ClassName() const override { return "EOpenSslError"; }
};

// The OpenSSL error queue as text: CR LF, `text` (when given), CR LF, the first queued error (at most
// 119 characters) and, with `wholeQueue`, each further error after a CR LF, then a final CR LF. The
// queue is emptied.
std::string LastOpenSslErrorText(const std::string& text, bool wholeQueue);
// Raises E (EOpenSslError or ESslContextException) with LastOpenSslErrorText.
template <class E = EOpenSslError>
[[noreturn]] void RaiseLastOpenSslError(const std::string& text, bool wholeQueue = false) {
  throw E(LastOpenSslErrorText(text, wholeQueue));
}

// Takes / drops one reference on the process-wide TLS library (initialised with the first one).
void LoadTlsLibrary();
void UnloadTlsLibrary();

enum TSslVersionMethod {
  sslV2,
  sslV2_CLIENT,
  sslV2_SERVER,
  sslV3,
  sslV3_CLIENT,
  sslV3_SERVER,
  sslTLS_V1,
  sslTLS_V1_CLIENT,
  sslTLS_V1_SERVER,
  sslV23,
  sslV23_CLIENT,
  sslV23_SERVER
};

// SslOptions bits (only sslOpt_NO_SSLv2 is used; OpenSSL 3 has no SSLv2, so it maps to no bit).
enum TSslOption : unsigned { sslOpt_NO_SSLv2 = 1u << 0, sslOpt_ALLOW_UNSAFE_LEGACY_RENEGOTIATION = 1u << 1 };
// SslVerifyPeerModes bits, OpenSSL values.
enum TSslVerifyPeerMode : unsigned {
  SslVerifyMode_NONE = 0x0,
  SslVerifyMode_PEER = 0x1,
  SslVerifyMode_FAIL_IF_NO_PEER_CERT = 0x2,
  SslVerifyMode_CLIENT_ONCE = 0x4
};
// SslSessionCacheModes bits, OpenSSL values.
enum TSslSessCacheMode : unsigned {
  sslSESS_CACHE_CLIENT = 0x1,
  sslSESS_CACHE_SERVER = 0x2,
  sslSESS_CACHE_NO_AUTO_CLEAR = 0x80,
  sslSESS_CACHE_NO_INTERNAL_LOOKUP = 0x100,
  sslSESS_CACHE_NO_INTERNAL_STORE = 0x200
};

class TSslContext {
 public:
  TSslContext();
  ~TSslContext();
  TSslContext(const TSslContext&) = delete;
  TSslContext& operator=(const TSslContext&) = delete;

  TSslVersionMethod SslVersionMethod() const;
  void SetSslVersionMethod(TSslVersionMethod value);
  unsigned SslOptions() const;
  void SetSslOptions(unsigned value);
  bool SslVerifyPeer() const;
  void SetSslVerifyPeer(bool value);
  unsigned SslVerifyPeerModes() const;
  void SetSslVerifyPeerModes(unsigned value);
  int SslVerifyDepth() const;
  void SetSslVerifyDepth(int value);
  unsigned SslSessionCacheModes() const;
  void SetSslSessionCacheModes(unsigned value);
  std::string SslCipherList() const;
  void SetSslCipherList(const std::string& value);
  long SslSessionTimeout() const;
  void SetSslSessionTimeout(long seconds);
  long SslSessionCacheSize() const;
  void SetSslSessionCacheSize(long value);
  // A PEM file of the CA certificates trusted when SslVerifyPeer is set; empty: the system's store.
  std::string SslCAFile() const;
  void SetSslCAFile(const std::string& value);

  // Creates the OpenSSL context from the properties (replacing an earlier one). Raises
  // ESslContextException (among them "Cannot load the CA certificates in <file>") or EOpenSslError;
  // on failure no context is kept.
  void PrepareContext();
  // The OpenSSL context, null before PrepareContext.
  SSL_CTX* Context() const;

 private:
  void FreeContext();

  mutable std::mutex lock_;
  TSslVersionMethod versionMethod_ = sslV23;
  unsigned options_ = 0;
  bool verifyPeer_ = false;
  unsigned verifyModes_ = SslVerifyMode_PEER;
  int verifyDepth_ = 9;
  unsigned cacheModes_ = 0;
  std::string cipherList_ = "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH";
  std::string caFile_;
  long sessionTimeout_ = 0;
  long sessionCacheSize_ = 20480;
  SSL_CTX* ctx_ = nullptr;
  bool libraryLoaded_ = false;
};

}  // namespace qvn::net
