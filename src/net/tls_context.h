// TLS settings shared by connections, and the OpenSSL context made from them. Client side only: no
// certificate or key of our own is loaded; with VerifyPeer the trusted CA certificates are. A new
// context holds the daemon's values: the server's certificate checked (chains of up to 9 issuers)
// against the system's CA certificates, the cipher list below, OpenSSL's security level 2 and the
// sessions kept for resumption (Sessions). One context may serve many connections on many threads
// (tls_context_cache.h): every setter and PrepareContext take the context's own lock, and a shared
// context's settings are set before it is shared.
#pragma once

#include <mutex>
#include <string>

#include "net/socket_errors.h"
#include "net/tls_session_cache.h"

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

class TTlsContext {
 public:
  TTlsContext();
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  bool VerifyPeer() const;
  void SetVerifyPeer(bool value);
  std::string CipherList() const;
  void SetCipherList(const std::string& value);
  // A PEM file of the CA certificates trusted when VerifyPeer is set; empty: the system's store.
  void SetCAFile(const std::string& value);

  // Creates the OpenSSL context from the properties (replacing an earlier one). Raises
  // ESslContextException (among them "Cannot load the CA certificates in <file>") or EOpenSslError;
  // on failure no context is kept.
  void PrepareContext();
  // PrepareContext unless a context is there already: what a connection calls, racing others on the
  // same shared context. Raises as PrepareContext.
  void PrepareOnce();
  // The OpenSSL context, null before PrepareContext.
  SSL_CTX* Context() const;
  // The sessions of this context's connections, offered to the peer each was made with.
  TTlsSessionCache& Sessions() { return sessions_; }

 private:
  void FreeContext();
  void PrepareLocked();

  mutable std::mutex lock_;
  bool verifyPeer_ = true;
  std::string cipherList_ = "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH";
  std::string caFile_;
  SSL_CTX* ctx_ = nullptr;
  bool libraryLoaded_ = false;
  TTlsSessionCache sessions_;
};

}  // namespace qvn::net
