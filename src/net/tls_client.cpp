// The TLS socket: starting and discarding sessions, the handshake report, closing, and the entry
// points from the socket's readiness and internal events. See tls_client.h; the engine's steps and
// its scheduler are in tls_client_steps.cpp.
#include "net/tls_client.h"

#include <sys/socket.h>

namespace qvn::net {

TSslWSocket::TSslWSocket(int extraCodes) : TWSocket(4 + extraCodes) {
  for (int& code : sslEventCode_) code = TakeEventCode();
  closeRequestCode_ = TakeEventCode();
}

TSslWSocket::~TSslWSocket() {
  destroying_ = true;
  ResetSslSession();
  if (libraryLoaded_) UnloadTlsLibrary();
}

TSslHandshakeState TSslWSocket::HandshakeState() const {
  if (pipe_ == nullptr) return idleState_;
  switch (pipe_->HandshakeState()) {
    case TTlsPipe::Handshake::InProgress:
      return sslHandshakeInProgress;
    case TTlsPipe::Handshake::Done:
      return sslHandshakeDone;
    case TTlsPipe::Handshake::Failed:
      return sslHandshakeFailed;
    case TTlsPipe::Handshake::PeerClosed:
      return sslHandshakePeerClosed;
    case TTlsPipe::Handshake::ShutDown:
      return sslHandshakeShutDown;
  }
  return sslHandshakeNone;
}

bool TSslWSocket::WantRead() {
  if (!TlsActive()) return TWSocket::WantRead();
  return readEnabled_ && pipe_->NetworkRoom() > 0;
}

// A write step clears mayFdWrite and ends with it cleared while the socket's own buffer still holds
// bytes: the engine then waits for write readiness. Another step may drain that buffer meanwhile and
// leave output in the pipe, or a write the pipe wants repeated, without posting a write step (it may
// not); with the buffer empty no readiness would be armed and the connection would stall. So while
// the engine waits, the socket waits for write readiness, and the write step that follows catches up.
bool TSslWSocket::WantWrite() {
  if (TWSocket::WantWrite()) return true;
  return TlsActive() && networkError_ == 0 && !flags_.mayFdWrite && !flags_.queued[sslFdWrite];
}

// ---- session start and reset ----

void TSslWSocket::StartSslHandshake() {
  if (!sslEnable_) return;
  if (context_ == nullptr) throw ESslContextException("SSL requires a context object");
  if (pipe_ != nullptr) ResetSslSession();
  idleState_ = sslHandshakeStarting;
  try {
    if (context_->Context() == nullptr) context_->PrepareContext();
    InitSSLConnection();
  } catch (...) {
    idleState_ = sslHandshakeNone;
    ResetSslSession();
    throw;
  }
}

void TSslWSocket::InitSSLConnection() {
  idleShutdown_ = TSslShutdown::None;
  networkError_ = 0;
  flags_.closeCalled = false;
  flags_.queued = {};
  flags_.mayFdRead = flags_.mayDoRecv = flags_.mayFdWrite = flags_.maySslTryToSend = true;
  if (!libraryLoaded_) {
    LoadTlsLibrary();
    libraryLoaded_ = true;
  }
  ++sessionSerial_;
  verifyFailure_.clear();
  pipe_ = std::make_unique<TTlsPipe>(context_->Context());
  if (!peerName_.empty()) pipe_->SetPeerName(peerName_);
  // A refused renegotiation closes the socket, later: the pipe is inside an OpenSSL call.
  pipe_->OnRenegotiationRefused = [this, serial = sessionSerial_] {
    PostEvent(*this, closeRequestCode_, static_cast<std::intptr_t>(serial));
  };
  pipe_->StartHandshake();        // queues the ClientHello in the pair
  idleState_ = sslHandshakeNone;  // from here on the pipe tells the state
  if (state_ == wsConnected) {
    TriggerEvent(sslFdRead);
    TriggerEvent(sslFdWrite);
  }
  lastError_ = -1;  // ends a receive loop that started the handshake from OnDataAvailable
}

void TSslWSocket::ResetSslSession() {
  negotiatedVersion_ = "Unknown";
  negotiatedCipher_ = "Unknown";
  cipherSecretBits_ = 0;
  cipherTotalBits_ = 0;
  if (idleState_ != sslHandshakeStarting) idleState_ = sslHandshakeNone;
  flags_.queued = {};
  if (pipe_ == nullptr) return;
  pipe_.reset();
  idleShutdown_ = TSslShutdown::Complete;
  sslBuffer_.Clear();
  flags_.sslAllSent = true;
  flags_.dataSentPending = false;
  allSent_ = true;
}

void TSslWSocket::SslHandshakeDone(int errCode) {
  if (fd_ < 0) errCode = 1;
  if (errCode != 0 || pipe_ == nullptr) {
    if (pipe_ != nullptr) {
      verifyFailure_ = pipe_->VerifyFailure();
      pipe_->FailHandshake();
    } else {
      idleState_ = sslHandshakeFailed;
    }
  } else {
    negotiatedVersion_ = pipe_->Version();
    std::string cipher = pipe_->CipherName();
    if (!cipher.empty()) {
      negotiatedCipher_ = cipher;
      cipherSecretBits_ = pipe_->CipherBits(cipherTotalBits_);
    }
  }
  bool disconnect = false;
  TX509Base peer;
  if (OnSslHandshakeDone) OnSslHandshakeDone(*this, static_cast<std::uint16_t>(errCode), peer, disconnect);
  if (errCode == 0 && disconnect && fd_ >= 0) Close();
}

// ---- closing ----

bool TSslWSocket::TlsShutdownComplete() { return networkError_ != 0 || (!NbioPending() && sendBuffer_.Empty()); }

void TSslWSocket::StartTlsShutdown() {
  pipe_->SendCloseNotify();
  FlushNbio();
  if (TlsShutdownComplete()) FinishTlsShutdown();
}

void TSslWSocket::FinishTlsShutdown() {
  if (pipe_ != nullptr) pipe_->FinishShutdown();
  if (fd_ >= 0 && !sendShutDown_) {
    ::shutdown(fd_, SHUT_WR);
    sendShutDown_ = true;
  }
  TriggerEvent(sslFdClose);
}

void TSslWSocket::Close() {
  if (!TlsActive()) return TWSocket::Close();
  flags_.closeCalled = true;
  if (HandshakeComplete() && DecryptedWaiting()) {
    TriggerEvents();  // the waiting bytes are delivered first; sslFdClose follows
    return;
  }
  if (!HandshakeComplete() || fd_ < 0) {
    sslEnable_ = false;
    ResetSslSession();
    return TWSocket::Close();
  }
  if (ShutdownState() == TSslShutdown::None && networkError_ == 0)
    StartTlsShutdown();
  else
    TriggerEvent(sslFdClose);
  UpdateInterest();
}

void TSslWSocket::Ssl_FD_CLOSE(int err) {
  if (state_ == wsConnecting || fd_ < 0) return;
  flags_.closeCalled = true;
  closeSeen_ = true;
  if (networkError_ == 0) {
    if (HandshakeComplete() && DecryptedWaiting()) {
      TriggerEvents();
      return;
    }
    if (BytesWaiting() > 0 && pipe_->NetworkRoom() > 0) {
      Ssl_FD_READ();  // bytes still waiting in the OS are read first
      if (pipe_ != nullptr && fd_ >= 0) TriggerEvent(sslFdClose);
      return;
    }
    if (lastError_ > 10000 && lastError_ != 10035) networkError_ = lastError_;
    if (HandshakeComplete() && ShutdownState() != TSslShutdown::Complete && networkError_ == 0) {
      if (ShutdownState() == TSslShutdown::None) StartTlsShutdown();
      if (ShutdownState() != TSslShutdown::Complete) return;  // the close waits for the shutdown to go out
    }
  }
  int code = err != 0 ? err : networkError_;
  if (!HandshakeComplete() && !destroying_) {
    SslHandshakeDone(1);
    if (fd_ < 0) return;  // the handler closed or aborted the socket
  }
  if (state_ == wsConnected && code == 0 && ShutdownState() != TSslShutdown::Complete && !sendShutDown_) {
    ::shutdown(fd_, SHUT_WR);
    sendShutDown_ = true;
  }
  if (!closeInvoked_) {
    closeInvoked_ = true;
    TriggerSessionClosed(code);
    if (fd_ < 0) return;
  }
  sslEnable_ = false;
  ResetSslSession();
  InternalClose(false, code);
}

void TSslWSocket::Abort() {
  sslEnable_ = false;
  ResetSslSession();
  TWSocket::Abort();
}

// ---- readiness and internal events ----

void TSslWSocket::Do_FD_CONNECT(int err) {
  TWSocket::Do_FD_CONNECT(err);
  if (sslEnable_ && err == 0 && pipe_ == nullptr && state_ == wsConnected) {
    try {
      StartSslHandshake();
    } catch (const std::exception& e) {
      sslEnable_ = false;
      ResetSslSession();
      InternalClose(true, 10053);
      HandleBgException(e);
    }
  }
}

void TSslWSocket::Do_FD_READ(int err) {
  if (!TlsActive()) return TWSocket::Do_FD_READ(err);
  Ssl_FD_READ();
}

void TSslWSocket::Do_FD_WRITE(int err) {
  if (!TlsActive()) return TWSocket::Do_FD_WRITE(err);
  Ssl_FD_WRITE();
}

void TSslWSocket::Do_FD_CLOSE(int err) {
  if (pipe_ == nullptr) return TWSocket::Do_FD_CLOSE(err);
  Ssl_FD_CLOSE(err);
}

bool TSslWSocket::HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) {
  for (int kind = sslFdRead; kind <= sslFdClose; ++kind) {
    if (code != sslEventCode_[kind]) continue;
    if (static_cast<std::uint64_t>(wParam) != sessionSerial_) return true;  // of an earlier session
    flags_.queued[kind] = false;
    if (!TlsActive() || fd_ < 0) return true;
    if (kind == sslFdRead)
      Ssl_FD_READ();
    else if (kind == sslFdWrite)
      Ssl_FD_WRITE();
    else
      Ssl_FD_CLOSE(0);
    UpdateInterest();
    return true;
  }
  if (code == closeRequestCode_) {
    if (static_cast<std::uint64_t>(wParam) == sessionSerial_ && fd_ >= 0) Close();
    return true;
  }
  return TWSocket::HandleEvent(code, wParam, lParam);
}

}  // namespace qvn::net
