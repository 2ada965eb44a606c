// The TCP client socket with TLS inside: a TLS pipe (tls_pipe.h) holds the session, and the socket
// moves its encrypted bytes to and from the network and its plaintext to and from the owner, scheduled
// through three internal events; what the pipe encrypted goes to the socket at once while it takes it. Off unless
// TlsEnable is set; above it the same Receive / Send / Close and events as on a plain socket, plus OnTlsHandshakeDone.
// Owner: the creating thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "net/tcp_client.h"
#include "net/tls_context.h"
#include "net/tls_pipe.h"

namespace qvn::net {

enum TTlsHandshakeState {
  tlsHandshakeNone,
  tlsHandshakeStarting,
  tlsHandshakeInProgress,
  tlsHandshakeFailed,
  tlsHandshakeDone,
  tlsHandshakePeerClosed,
  tlsHandshakeShutDown
};

class TTlsClient : public TTcpClient {
 public:
  // errCode 0 success, 1 failure; setting `disconnect` on success makes the socket Close. The peer's
  // certificate was checked inside the handshake (the context's verification and SetTlsPeerName).
  using TTlsHandshakeDoneEvent = std::function<void(TTlsClient& sender, std::uint16_t errCode, bool& disconnect)>;

  explicit TTlsClient(int extraCodes = 0);
  ~TTlsClient() override;

  bool TlsEnable() const { return tlsEnable_; }
  void SetTlsEnable(bool value) { tlsEnable_ = value; }
  // The shared settings; not owned, must outlive the socket's TLS sessions.
  TTlsContext* TlsContext() const { return context_; }
  void SetTlsContext(TTlsContext* context) { context_ = context; }
  // The name or address the peer's certificate must carry (see TTlsPipe::SetPeerName), for the
  // sessions started from now on; empty: none is checked and no SNI is sent.
  void SetTlsPeerName(const std::string& name) { peerName_ = name; }
  // After a failed handshake: why the peer's certificate was refused, empty when it was not.
  const std::string& TlsVerifyFailure() const { return verifyFailure_; }

  TTlsHandshakeState HandshakeState() const;
  TTlsShutdown ShutdownState() const { return pipe_ != nullptr ? pipe_->ShutdownState() : idleShutdown_; }
  int HandshakeCount() const { return pipe_ != nullptr ? pipe_->HandshakeCount() : 0; }
  // Valid after a successful handshake; "Unknown" / 0 otherwise.
  const std::string& NegotiatedVersion() const { return negotiatedVersion_; }
  const std::string& NegotiatedCipher() const { return negotiatedCipher_; }
  int CipherSecretBits() const { return cipherSecretBits_; }
  int CipherTotalBits() const { return cipherTotalBits_; }

  TTlsHandshakeDoneEvent OnTlsHandshakeDone;

  // Starts the client handshake on the socket; nothing when TlsEnable is false. Called once the TCP
  // connection is up (from OnSessionConnected, or by the socket itself when TlsEnable was set before
  // Connect), it may also be called on a connection that already carried plaintext: what the plain
  // send buffer holds leaves before the ClientHello, everything after goes through the TLS session.
  // Raises ESslContextException "SSL requires a context object" without a context, or the OpenSSL
  // failure.
  void StartTlsHandshake();
  // Discards the TLS session (the pipe); negotiated values read "Unknown", 0.
  void ResetTlsSession();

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
  // With TLS the socket is read only while the pipe can take the bytes.
  bool WantRead() override;
  // With TLS the socket also waits for write readiness while the engine waits for it (mayFdWrite
  // cleared and no write step queued), even once its own buffer ran empty.
  bool WantWrite() override;

 private:
  enum TTlsEventKind { tlsFdRead, tlsFdWrite, tlsFdClose };

  // What the engine may schedule next and what it owes. The scheduling part starts anew with each
  // session (InitTlsConnection); the plaintext part follows the plaintext buffer, which may be filled
  // before the session starts.
  struct TTlsFlags {
    // Each allows the engine to post (or, for mayTlsTryToSend, run) that step once more.
    bool mayFdRead = true, mayDoRecv = true, mayFdWrite = true, mayTlsTryToSend = true;
    bool closeCalled = false;      // Close, or the peer's close, was seen in this session
    std::array<bool, 3> queued{};  // an internal event of that kind is queued
    bool tlsAllSent = true;        // the plaintext buffer is empty
    bool dataSentPending = false;  // OnDataSent is owed for plaintext queued since the last one
  };

  bool TlsActive() const { return tlsEnable_ && pipe_ != nullptr; }
  bool HandshakeComplete() const { return pipe_ != nullptr && pipe_->Established(); }
  void InitTlsConnection();
  void TlsHandshakeDone(int errCode);
  void StartTlsShutdown();
  void FinishTlsShutdown();
  bool TlsShutdownComplete();
  void Tls_FD_CLOSE(int err);

  // The engine (tls_client_steps.cpp). The scheduler, run after every step:
  void TriggerEvents();
  // Posts an internal event unless TLS is off or one of that kind is already queued.
  bool TriggerEvent(TTlsEventKind kind);
  void Tls_FD_READ();
  void Tls_FD_WRITE();
  // The end of each read or write step: a TLS shutdown that has just completed, else the scheduler.
  void FinishStep();
  void DeliverDataAvailable();
  // Moves the pipe's network output to the socket (into its own buffer when the OS would block).
  void FlushNbio();
  // Encrypts queued plaintext once the handshake is done.
  void TlsTryToSend();
  void FailNetwork(int code);
  bool DecryptedWaiting() { return pipe_ != nullptr && pipe_->PlaintextWaiting(); }
  bool NbioPending() const { return pipe_ != nullptr && pipe_->NetworkOutputPending() > 0; }

  bool tlsEnable_ = false;
  TTlsContext* context_ = nullptr;
  bool libraryLoaded_ = false;
  std::string peerName_;
  std::string verifyFailure_;  // of the last session, kept from its failed handshake

  std::unique_ptr<TTlsPipe> pipe_;  // the session, from InitTlsConnection to ResetTlsSession
  // What HandshakeState and ShutdownState read while there is no session: None, Starting (inside
  // StartTlsHandshake) or Failed (reported when the session was already gone); Complete after one.
  TTlsHandshakeState idleState_ = tlsHandshakeNone;
  TTlsShutdown idleShutdown_ = TTlsShutdown::None;
  TSendBuffer tlsBuffer_{4096};  // plaintext waiting to be encrypted
  TTlsFlags flags_;
  int networkError_ = 0;
  std::uint64_t sessionSerial_ = 0;  // counts TLS sessions; internal events carry it

  std::string negotiatedVersion_ = "Unknown";
  std::string negotiatedCipher_ = "Unknown";
  int cipherSecretBits_ = 0;
  int cipherTotalBits_ = 0;

  std::array<int, 3> tlsEventCode_{};
  int closeRequestCode_ = 0;
};

}  // namespace qvn::net
