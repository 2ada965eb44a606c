// One TLS client session as a pipe, with no socket and no events in it: encrypted bytes come in from
// the network (FeedNetwork) and go out to it (TakeNetworkOutput), plaintext goes in (WritePlain) and
// comes out (ReadPlain). OpenSSL runs over a memory BIO pair, "ibio" (the session's side) and "nbio"
// (the network side) of 4096 bytes each, with an SSL filter BIO ("sslbio") for the plaintext. The
// pipe keeps the handshake and shutdown states; when bytes move is its owner's choice. Owner: one
// thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_st X509;

namespace qvn::net {

class TTlsSessionCache;

// How far the shutdown of a TLS session got: our close_notify produced, then the shutdown complete
// (the close_notify has left for the network; the peer's is not awaited).
enum class TTlsShutdown { None, CloseNotifySent, Complete };

class TTlsPipe {
 public:
  // Done: the owner took the completion (TakeHandshakeCompletion). PeerClosed: the peer's
  // close_notify arrived after that. ShutDown: FinishShutdown. Failed: the owner gave the handshake up.
  enum class Handshake { InProgress, Done, Failed, PeerClosed, ShutDown };
  // NeedInput: retry once more bytes came from the network; OutputFull: retry once the network side
  // was drained (TakeNetworkOutput).
  enum class Status { Ok, NeedInput, OutputFull, Failed };
  struct Result {
    Status status;
    int bytes;  // moved, when Ok
  };

  // A client session from `context` (all compatibility workarounds, nothing resumed until ResumeFrom).
  // Raises EOpenSslError "Error on creating the Ssl object", "Creating BIOs failed" or
  // "SSL_set_ex_data failed".
  explicit TTlsPipe(SSL_CTX* context);
  ~TTlsPipe();
  TTlsPipe(const TTlsPipe&) = delete;
  TTlsPipe& operator=(const TTlsPipe&) = delete;

  // The name or address the peer's certificate must carry, set before StartHandshake: a DNS name is
  // checked against the certificate's DNS names and sent as SNI, an IPv4 or IPv6 address is checked
  // against its IP addresses. The check applies when the context verifies the peer. Raises
  // EOpenSslError "Cannot set the peer name <name>".
  void SetPeerName(const std::string& name);
  // Before StartHandshake: offers a session `cache` keeps for `key` (the peer: its name and port), and
  // keeps the sessions this connection receives there under the same key. `cache` must outlive the pipe.
  void ResumeFrom(TTlsSessionCache& cache, const std::string& key);
  // The handshake resumed an earlier session (no certificate was exchanged: it was verified then).
  bool Resumed() const;
  // Why the peer's certificate was refused ("self signed certificate", "hostname mismatch", ...),
  // when the context verifies the peer and the check failed; empty otherwise.
  std::string VerifyFailure() const;
  // Before StartHandshake: the handshake goes on whatever the peer's certificate, so that it can be
  // shown; VerifyFailure still says how the check went.
  void DeferVerification();
  // The peer's certificate once the handshake is done (a reference the caller frees), or null.
  X509* PeerCertificate() const;

  // The first handshake step: queues the ClientHello on the network side. Raises EOpenSslError
  // "InitSSLConnection:" with OpenSSL's errors.
  void StartHandshake();
  // Called, from inside an OpenSSL call, when the peer starts a renegotiation that is refused: below
  // TLS 1.3, a second handshake when the peer does not support secure renegotiation and the session's
  // options do not allow unsafe legacy renegotiation. It may only note or post; the owner closes.
  std::function<void()> OnRenegotiationRefused;

  // ---- the network side ----
  // Encrypted bytes waiting to be taken for the network.
  std::size_t NetworkOutputPending() const;
  // How many bytes FeedNetwork takes now.
  std::size_t NetworkRoom() const;
  // Bytes from the network; answers how many were taken (at most NetworkRoom).
  int FeedNetwork(const void* data, int n);
  // Up to `size` encrypted bytes for the network; 0 when none wait.
  int TakeNetworkOutput(void* buffer, int size);

  // ---- the session ----
  // Runs the handshake, or opens the next record, with what came from the network; reading the peer's
  // close_notify turns Done into PeerClosed. False on a protocol failure.
  bool Advance();
  // Why Advance last failed, in OpenSSL's words ("wrong version number"); empty when it gave none.
  const std::string& FailureReason() const { return failureReason_; }
  Handshake HandshakeState() const { return handshake_; }
  // Done, PeerClosed or ShutDown: plaintext may move.
  bool Established() const;
  // The first handshake finished inside OpenSSL and the owner has not taken it yet.
  bool HandshakeFinishPending() const { return finishNoted_ && handshake_ == Handshake::InProgress; }
  // Takes that completion: Done, and the peer's support of secure renegotiation noted. False when none.
  bool TakeHandshakeCompletion();
  void FailHandshake() { handshake_ = Handshake::Failed; }
  // Handshakes started on this session, renegotiations included.
  int HandshakeCount() const { return handshakeCount_; }
  // The protocol version text ("TLSv1.3"), the cipher's name ("" while none is agreed) and its
  // secret bits (the algorithm's bits into `totalBits`).
  std::string Version() const;
  std::string CipherName() const;
  int CipherBits(int& totalBits) const;

  // ---- plaintext ----
  // Decrypted bytes are ready to be read once established (opens the next whole record waiting).
  bool PlaintextWaiting();
  Result ReadPlain(void* buffer, int size);
  // Encrypts plaintext. After NeedInput or OutputFull the next call must offer the same bytes again
  // (at least as many): the session repeats exactly the write it began.
  Result WritePlain(const void* data, int n);
  // A write began and must be repeated.
  bool WriteRetryPending() const { return pendingWriteLen_ >= 0; }

  // ---- shutdown ----
  TTlsShutdown ShutdownState() const { return shutdown_; }
  // Produces our close_notify on the network side (once per session): CloseNotifySent.
  void SendCloseNotify();
  // The owner saw the close_notify leave: Complete, and the handshake state ShutDown.
  void FinishShutdown();

 private:
  static void InfoCallback(const SSL* ssl, int where, int ret);
  void Free();

  SSL* ssl_ = nullptr;
  BIO* sslbio_ = nullptr;
  BIO* ibio_ = nullptr;
  BIO* nbio_ = nullptr;
  Handshake handshake_ = Handshake::InProgress;
  TTlsShutdown shutdown_ = TTlsShutdown::None;
  int handshakeCount_ = 0;
  bool finishNoted_ = false;  // by the info callback, taken by TakeHandshakeCompletion
  bool secureRenegotiation_ = false;
  bool verificationDeferred_ = false;
  int pendingWriteLen_ = -1;  // length of the write to repeat, -1 when none
  std::string failureReason_;
  TTlsSessionCache* sessions_ = nullptr;  // with ResumeFrom
  std::string sessionKey_;
};

}  // namespace qvn::net
