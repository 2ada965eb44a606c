// The TCP client socket with TLS inside: OpenSSL runs over a memory BIO pair ("ibio" / "nbio") with
// an SSL filter BIO ("sslbio") for plaintext, and the socket carries the encrypted bytes. Off unless
// SslEnable is set; above it the same Receive / Send / Close and events as on a plain socket, plus
// OnSslHandshakeDone. Owner: the creating thread.
#pragma once

#include <functional>
#include <string>

#include "net/ssl_context.h"
#include "net/wsocket.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace qvn::net {

enum TSslMode { sslModeClient, sslModeServer };

// The peer certificate handed to OnSslHandshakeDone; empty here, as the peer is never examined.
class TX509Base {
 public:
  bool IsEmpty() const { return true; }
};

enum TSslHandshakeState {
  sslHandshakeNone,
  sslHandshakeStarting,
  sslHandshakeInProgress,
  sslHandshakeFailed,
  sslHandshakeDone,
  sslHandshakePeerClosed,
  sslHandshakeShutDown
};

class TSslWSocket : public TWSocket {
 public:
  // errCode 0 success, 1 failure; setting `disconnect` on success makes the socket Close.
  using TSslHandshakeDoneEvent =
      std::function<void(TSslWSocket& sender, std::uint16_t errCode, const TX509Base& peerCert, bool& disconnect)>;

  explicit TSslWSocket(int extraCodes = 0);
  ~TSslWSocket() override;

  bool SslEnable() const { return sslEnable_; }
  void SetSslEnable(bool value) { sslEnable_ = value; }
  // The shared settings; not owned, must outlive the socket's TLS sessions.
  TSslContext* SslContext() const { return context_; }
  void SetSslContext(TSslContext* context) { context_ = context; }
  TSslMode SslMode() const { return sslMode_; }
  void SetSslMode(TSslMode mode) { sslMode_ = mode; }

  TSslHandshakeState HandshakeState() const { return handshakeState_; }
  int ShutdownState() const { return shutdownState_; }
  int NetworkError() const { return networkError_; }
  int HandshakeCount() const { return handshakeCount_; }
  // Valid after a successful handshake; "Unknown" / 0 otherwise.
  const std::string& NegotiatedVersion() const { return negotiatedVersion_; }
  const std::string& NegotiatedCipher() const { return negotiatedCipher_; }
  int CipherSecretBits() const { return cipherSecretBits_; }
  int CipherTotalBits() const { return cipherTotalBits_; }

  TSslHandshakeDoneEvent OnSslHandshakeDone;

  // Starts the client handshake on the connected socket; nothing when SslEnable is false. Raises
  // ESslContextException "SSL requires a context object" without a context, or the OpenSSL failure.
  void StartSslHandshake();
  // Discards the TLS connection object and its BIOs; negotiated values read "Unknown", 0.
  void ResetSslSession();

  int Receive(void* buffer, int size) override;
  void PutDataInSendBuffer(const void* data, int n) override;
  void Close() override;
  void Abort() override;

 protected:
  bool HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) override;
  void Do_FD_CONNECT(int err) override;
  void Do_FD_READ(int err) override;
  void Do_FD_WRITE(int err) override;
  void Do_FD_CLOSE(int err) override;
  void TryToSend() override;
  // With TLS the socket is read only while "nbio" can take the bytes.
  bool WantRead() override;

 private:
  enum TSslEventKind { sslFdRead, sslFdWrite, sslFdClose };
  static void InfoCallback(const SSL* ssl, int where, int ret);

  bool TlsActive() const;
  bool HandshakeComplete() const;
  void InitSSLConnection();
  // The engine's scheduler, run after every step.
  void TriggerEvents();
  // Posts an internal event unless TLS is off or one of that kind is already queued.
  bool TriggerEvent(TSslEventKind kind);
  void SslHandshakeDone(int errCode);
  void Ssl_FD_READ();
  void Ssl_FD_WRITE();
  void Ssl_FD_CLOSE(int err);
  void FinishStep();
  void DeliverDataAvailable();
  // Moves what "nbio" holds to the socket (into its own buffer when the OS would block).
  void FlushNbio();
  // Advances the TLS state machine with what "ibio" holds; false on a protocol failure.
  bool AdvanceTls();
  void StartTlsShutdown();
  void FinishTlsShutdown();
  bool TlsShutdownComplete();
  // Encrypts queued plaintext into "sslbio" once the handshake is done.
  void SslTryToSend();
  void FailNetwork(int code);
  // Decrypted bytes are ready to be read (opens the next whole record waiting in "ibio").
  bool DecryptedWaiting();
  bool NbioPending();

  bool sslEnable_ = false;
  TSslContext* context_ = nullptr;
  TSslMode sslMode_ = sslModeClient;
  bool libraryLoaded_ = false;

  SSL* ssl_ = nullptr;
  BIO* sslbio_ = nullptr;
  BIO* ibio_ = nullptr;
  BIO* nbio_ = nullptr;
  TBufferHandler sslBuffer_{4096};

  TSslHandshakeState handshakeState_ = sslHandshakeNone;
  int shutdownState_ = 0;
  int networkError_ = 0;
  int pendingWriteLen_ = -1;
  int handshakeCount_ = 0;
  bool handshakeCompleted_ = false;  // noted by the info callback, reported by TriggerEvents
  bool secureRenegotiation_ = false;
  bool mayFdRead_ = true, mayDoRecv_ = true, mayFdWrite_ = true, maySslTryToSend_ = true;
  bool sslAllSent_ = true;
  bool dataSentPending_ = false;
  bool closeCalled_ = false;
  bool pending_[3] = {false, false, false};
  std::uint64_t sessionSerial_ = 0;  // counts TLS sessions; internal events carry it

  std::string negotiatedVersion_ = "Unknown";
  std::string negotiatedCipher_ = "Unknown";
  int cipherSecretBits_ = 0;
  int cipherTotalBits_ = 0;

  int sslEventCode_[3] = {0, 0, 0};
  int closeRequestCode_ = 0;
};

}  // namespace qvn::net
