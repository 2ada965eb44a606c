// The TLS socket: starting and discarding sessions, the handshake report, closing, and the entry
// points from the socket's readiness and internal events. See tls_client.h; the engine's steps and
// its scheduler are in tls_client_steps.cpp.
#include "net/tls_client.h"

#include <sys/socket.h>

namespace qvn::net {

TTlsClient::TTlsClient(int extraCodes) : TTcpClient(4 + extraCodes) {
  for (int& code : tlsEventCode_) code = TakeEventCode();
  closeRequestCode_ = TakeEventCode();
}

TTlsClient::~TTlsClient() {
  destroying_ = true;
  ResetTlsSession();
  if (libraryLoaded_) UnloadTlsLibrary();
}

TTlsHandshakeState TTlsClient::HandshakeState() const {
  if (pipe_ == nullptr) return idleState_;
  switch (pipe_->HandshakeState()) {
    case TTlsPipe::Handshake::InProgress:
      return tlsHandshakeInProgress;
    case TTlsPipe::Handshake::Done:
      return tlsHandshakeDone;
    case TTlsPipe::Handshake::Failed:
      return tlsHandshakeFailed;
    case TTlsPipe::Handshake::PeerClosed:
      return tlsHandshakePeerClosed;
    case TTlsPipe::Handshake::ShutDown:
      return tlsHandshakeShutDown;
  }
  return tlsHandshakeNone;
}

bool TTlsClient::WantRead() {
  if (!TlsActive()) return TTcpClient::WantRead();
  return readEnabled_ && pipe_->NetworkRoom() > 0;
}

// A write step clears mayFdWrite and ends with it cleared while the socket's own buffer still holds
// bytes: the engine then waits for write readiness. Another step may drain that buffer meanwhile and
// leave output in the pipe, or a write the pipe wants repeated, without posting a write step (it may
// not); with the buffer empty no readiness would be armed and the connection would stall. So while
// the engine waits, the socket waits for write readiness, and the write step that follows catches up.
bool TTlsClient::WantWrite() {
  if (TTcpClient::WantWrite()) return true;
  return TlsActive() && networkError_ == 0 && !flags_.mayFdWrite && !flags_.queued[tlsFdWrite];
}

// ---- session start and reset ----

void TTlsClient::StartTlsHandshake() {
  if (!tlsEnable_) return;
  if (context_ == nullptr) throw ESslContextException("SSL requires a context object");
  if (pipe_ != nullptr) ResetTlsSession();
  idleState_ = tlsHandshakeStarting;
  try {
    context_->PrepareOnce();
    InitTlsConnection();
  } catch (...) {
    idleState_ = tlsHandshakeNone;
    ResetTlsSession();
    throw;
  }
}

void TTlsClient::InitTlsConnection() {
  idleShutdown_ = TTlsShutdown::None;
  networkError_ = 0;
  flags_.closeCalled = false;
  flags_.queued = {};
  flags_.mayFdRead = flags_.mayDoRecv = flags_.mayFdWrite = flags_.mayTlsTryToSend = true;
  if (!libraryLoaded_) {
    LoadTlsLibrary();
    libraryLoaded_ = true;
  }
  ++sessionSerial_;
  verifyFailure_.clear();
  pipe_ = std::make_unique<TTlsPipe>(context_->Context());
  if (!peerName_.empty()) {
    pipe_->SetPeerName(peerName_);
    // A session is offered to the peer it was verified for only; without a name none is kept.
    pipe_->ResumeFrom(context_->Sessions(), peerName_ + " " + Port());
  }
  // A refused renegotiation closes the socket, later: the pipe is inside an OpenSSL call.
  pipe_->OnRenegotiationRefused = [this, serial = sessionSerial_] {
    PostEvent(*this, closeRequestCode_, static_cast<std::intptr_t>(serial));
  };
  pipe_->StartHandshake();        // queues the ClientHello in the pair
  idleState_ = tlsHandshakeNone;  // from here on the pipe tells the state
  if (state_ == wsConnected) {
    TriggerEvent(tlsFdRead);
    FlushNbio();  // the ClientHello leaves now, behind what the plain send buffer still holds
    UpdateInterest();
  }
  lastError_ = -1;  // ends a receive loop that started the handshake from OnDataAvailable
}

void TTlsClient::ResetTlsSession() {
  negotiatedVersion_ = "Unknown";
  negotiatedCipher_ = "Unknown";
  cipherSecretBits_ = 0;
  cipherTotalBits_ = 0;
  if (idleState_ != tlsHandshakeStarting) idleState_ = tlsHandshakeNone;
  flags_.queued = {};
  if (pipe_ == nullptr) return;
  pipe_.reset();
  idleShutdown_ = TTlsShutdown::Complete;
  tlsBuffer_.Clear();
  flags_.tlsAllSent = true;
  flags_.dataSentPending = false;
  allSent_ = true;
}

void TTlsClient::TlsHandshakeDone(int errCode) {
  if (fd_ < 0) errCode = 1;
  if (errCode != 0 || pipe_ == nullptr) {
    if (pipe_ != nullptr) {
      verifyFailure_ = pipe_->VerifyFailure();
      pipe_->FailHandshake();
    } else {
      idleState_ = tlsHandshakeFailed;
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
  if (OnTlsHandshakeDone) OnTlsHandshakeDone(*this, static_cast<std::uint16_t>(errCode), disconnect);
  if (errCode == 0 && disconnect && fd_ >= 0) Close();
}

// ---- closing ----

bool TTlsClient::TlsShutdownComplete() { return networkError_ != 0 || (!NbioPending() && sendBuffer_.Empty()); }

void TTlsClient::StartTlsShutdown() {
  pipe_->SendCloseNotify();
  FlushNbio();
  if (TlsShutdownComplete()) FinishTlsShutdown();
}

void TTlsClient::FinishTlsShutdown() {
  if (pipe_ != nullptr) pipe_->FinishShutdown();
  if (fd_ >= 0 && !sendShutDown_) {
    ::shutdown(fd_, SHUT_WR);
    sendShutDown_ = true;
  }
  TriggerEvent(tlsFdClose);
}

void TTlsClient::Close() {
  if (!TlsActive()) return TTcpClient::Close();
  flags_.closeCalled = true;
  if (HandshakeComplete() && DecryptedWaiting()) {
    TriggerEvents();  // the waiting bytes are delivered first; tlsFdClose follows
    return;
  }
  if (!HandshakeComplete() || fd_ < 0) {
    tlsEnable_ = false;
    ResetTlsSession();
    return TTcpClient::Close();
  }
  if (ShutdownState() == TTlsShutdown::None && networkError_ == 0)
    StartTlsShutdown();
  else
    TriggerEvent(tlsFdClose);
  UpdateInterest();
}

void TTlsClient::Tls_FD_CLOSE(int err) {
  if (state_ == wsConnecting || fd_ < 0) return;
  flags_.closeCalled = true;
  closeSeen_ = true;
  if (networkError_ == 0) {
    if (HandshakeComplete() && DecryptedWaiting()) {
      TriggerEvents();
      return;
    }
    if (BytesWaiting() > 0 && pipe_->NetworkRoom() > 0) {
      Tls_FD_READ();  // bytes still waiting in the OS are read first
      if (pipe_ != nullptr && fd_ >= 0) TriggerEvent(tlsFdClose);
      return;
    }
    if (lastError_ > 10000 && lastError_ != 10035) networkError_ = lastError_;
    if (HandshakeComplete() && ShutdownState() != TTlsShutdown::Complete && networkError_ == 0) {
      if (ShutdownState() == TTlsShutdown::None) StartTlsShutdown();
      if (ShutdownState() != TTlsShutdown::Complete) return;  // the close waits for the shutdown to go out
    }
  }
  int code = err != 0 ? err : networkError_;
  if (!HandshakeComplete() && !destroying_) {
    TlsHandshakeDone(1);
    if (fd_ < 0) return;  // the handler closed or aborted the socket
  }
  if (state_ == wsConnected && code == 0 && ShutdownState() != TTlsShutdown::Complete && !sendShutDown_) {
    ::shutdown(fd_, SHUT_WR);
    sendShutDown_ = true;
  }
  if (!closeInvoked_) {
    closeInvoked_ = true;
    TriggerSessionClosed(code);
    if (fd_ < 0) return;
  }
  tlsEnable_ = false;
  ResetTlsSession();
  InternalClose(false, code);
}

void TTlsClient::Abort() {
  tlsEnable_ = false;
  ResetTlsSession();
  TTcpClient::Abort();
}

// ---- readiness and internal events ----

void TTlsClient::Do_FD_CONNECT(int err) {
  TTcpClient::Do_FD_CONNECT(err);
  if (tlsEnable_ && err == 0 && pipe_ == nullptr && state_ == wsConnected) {
    try {
      StartTlsHandshake();
    } catch (const std::exception& e) {
      tlsEnable_ = false;
      ResetTlsSession();
      InternalClose(true, 10053);
      HandleBgException(e);
    }
  }
}

void TTlsClient::Do_FD_READ(int err) {
  if (!TlsActive()) return TTcpClient::Do_FD_READ(err);
  Tls_FD_READ();
}

void TTlsClient::Do_FD_WRITE(int err) {
  if (!TlsActive()) return TTcpClient::Do_FD_WRITE(err);
  Tls_FD_WRITE();
}

void TTlsClient::Do_FD_CLOSE(int err) {
  if (pipe_ == nullptr) return TTcpClient::Do_FD_CLOSE(err);
  Tls_FD_CLOSE(err);
}

bool TTlsClient::HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) {
  for (int kind = tlsFdRead; kind <= tlsFdClose; ++kind) {
    if (code != tlsEventCode_[kind]) continue;
    if (static_cast<std::uint64_t>(wParam) != sessionSerial_) return true;  // of an earlier session
    flags_.queued[kind] = false;
    if (!TlsActive() || fd_ < 0) return true;
    if (kind == tlsFdRead)
      Tls_FD_READ();
    else if (kind == tlsFdWrite)
      Tls_FD_WRITE();
    else
      Tls_FD_CLOSE(0);
    UpdateInterest();
    return true;
  }
  if (code == closeRequestCode_) {
    if (static_cast<std::uint64_t>(wParam) == sessionSerial_ && fd_ >= 0) Close();
    return true;
  }
  return TTcpClient::HandleEvent(code, wParam, lParam);
}

}  // namespace qvn::net
