// The TLS engine inside the TCP socket: see ssl_wsocket.h. Every step runs on the owning thread; the
// engine schedules itself through three internal events (sslFdRead, sslFdWrite, sslFdClose), each
// queued at most once at a time.
#include "net/ssl_wsocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>

namespace qvn::net {

namespace {

int SocketExIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

constexpr int kBioPairSide = 4096;
constexpr int kMaxSocketRead = 8192;

}  // namespace

TSslWSocket::TSslWSocket(int extraCodes) : TWSocket(4 + extraCodes) {
  for (int& code : sslEventCode_) code = TakeEventCode();
  closeRequestCode_ = TakeEventCode();
}

TSslWSocket::~TSslWSocket() {
  destroying_ = true;
  ResetSslSession();
  if (libraryLoaded_) UnloadTlsLibrary();
}

bool TSslWSocket::TlsActive() const { return sslEnable_ && ssl_ != nullptr; }

bool TSslWSocket::HandshakeComplete() const {
  return handshakeState_ == sslHandshakeDone || handshakeState_ == sslHandshakePeerClosed ||
         handshakeState_ == sslHandshakeShutDown;
}

bool TSslWSocket::WantRead() {
  if (!TlsActive()) return TWSocket::WantRead();
  return readEnabled_ && BIO_ctrl_get_write_guarantee(nbio_) > 0;
}

bool TSslWSocket::NbioPending() { return nbio_ != nullptr && BIO_ctrl_pending(nbio_) > 0; }

bool TSslWSocket::DecryptedWaiting() {
  if (ssl_ == nullptr || !HandshakeComplete()) return false;
  if (SSL_pending(ssl_) > 0) return true;
  // Whole records may still wait in "ibio": let the engine open the next one.
  if (BIO_ctrl_pending(ibio_) == 0) return false;
  char c;
  ERR_clear_error();
  if (SSL_peek(ssl_, &c, 1) <= 0) ERR_clear_error();
  return SSL_pending(ssl_) > 0;
}

// ---- session start and reset ----

void TSslWSocket::StartSslHandshake() {
  if (!sslEnable_) return;
  if (context_ == nullptr) throw ESslContextException("SSL requires a context object");
  if (ssl_ != nullptr) ResetSslSession();
  handshakeState_ = sslHandshakeStarting;
  sslMode_ = sslModeClient;
  try {
    if (context_->Context() == nullptr) context_->PrepareContext();
    InitSSLConnection();
  } catch (...) {
    handshakeState_ = sslHandshakeNone;
    ResetSslSession();
    throw;
  }
}

void TSslWSocket::InitSSLConnection() {
  shutdownState_ = 0;
  networkError_ = 0;
  closeCalled_ = false;
  std::fill(std::begin(pending_), std::end(pending_), false);
  mayFdRead_ = mayDoRecv_ = mayFdWrite_ = maySslTryToSend_ = true;
  handshakeCompleted_ = false;
  handshakeCount_ = 0;
  pendingWriteLen_ = -1;
  if (!libraryLoaded_) {
    LoadTlsLibrary();
    libraryLoaded_ = true;
  }
  ++sessionSerial_;
  ssl_ = SSL_new(context_->Context());
  if (ssl_ == nullptr) RaiseLastOpenSslError("Error on creating the Ssl object");
  if (BIO_new_bio_pair(&ibio_, kBioPairSide, &nbio_, kBioPairSide) != 1 || (sslbio_ = BIO_new(BIO_f_ssl())) == nullptr)
    RaiseLastOpenSslError("Creating BIOs failed");
  // All compatibility workarounds, no session tickets (OpenSSL 3 names for the old 0x4FFF).
  SSL_set_options(ssl_, SSL_OP_ALL | SSL_OP_NO_TICKET);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_set_ex_data(ssl_, SocketExIndex(), this) != 1) RaiseLastOpenSslError("SSL_set_ex_data failed");
  SSL_set_session(ssl_, nullptr);
  SSL_set_connect_state(ssl_);
  BIO_up_ref(ibio_);  // "ibio" is kept by the socket too and freed in ResetSslSession
  SSL_set_bio(ssl_, ibio_, ibio_);
  SSL_set_info_callback(ssl_, InfoCallback);
  ERR_clear_error();
  BIO_set_ssl(sslbio_, ssl_, BIO_NOCLOSE);
  int r = SSL_do_handshake(ssl_);  // queues the ClientHello in the pair
  if (r <= 0) {
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) RaiseLastOpenSslError("InitSSLConnection:");
  }
  handshakeState_ = sslHandshakeInProgress;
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
  if (handshakeState_ != sslHandshakeStarting) handshakeState_ = sslHandshakeNone;
  handshakeCount_ = 0;
  handshakeCompleted_ = false;
  secureRenegotiation_ = false;
  pendingWriteLen_ = -1;
  std::fill(std::begin(pending_), std::end(pending_), false);
  bool hadSession = ssl_ != nullptr;
  if (sslbio_ != nullptr) BIO_free_all(sslbio_);  // also drops its reference on "ibio"
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ibio_ != nullptr) BIO_free(ibio_);
  if (nbio_ != nullptr) BIO_free(nbio_);
  sslbio_ = nullptr;
  ssl_ = nullptr;
  ibio_ = nullptr;
  nbio_ = nullptr;
  if (hadSession) {
    shutdownState_ = 2;
    sslBuffer_.Clear();
    sslAllSent_ = true;
    dataSentPending_ = false;
    allSent_ = true;
  }
}

void TSslWSocket::InfoCallback(const SSL* ssl, int where, int) {
  auto* self = static_cast<TSslWSocket*>(SSL_get_ex_data(ssl, SocketExIndex()));
  if (self == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    ++self->handshakeCount_;
    // A second handshake on a connection below TLS 1.3 is a renegotiation: refused unless the peer
    // supports the secure kind or unsafe legacy renegotiation was allowed.
    if (self->handshakeCount_ > 1 && SSL_version(ssl) < TLS1_3_VERSION && !self->secureRenegotiation_ &&
        !(SSL_get_options(ssl) & SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION))
      PostEvent(*self, self->closeRequestCode_, static_cast<std::intptr_t>(self->sessionSerial_));
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) && self->handshakeState_ == sslHandshakeInProgress)
    self->handshakeCompleted_ = true;
}

void TSslWSocket::SslHandshakeDone(int errCode) {
  if (fd_ < 0) errCode = 1;
  handshakeState_ = errCode != 0 || ssl_ == nullptr ? sslHandshakeFailed : sslHandshakeDone;
  if (handshakeState_ == sslHandshakeDone) {
    secureRenegotiation_ = SSL_get_secure_renegotiation_support(ssl_) != 0;
    negotiatedVersion_ = SSL_get_version(ssl_);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    if (cipher != nullptr) {
      negotiatedCipher_ = SSL_CIPHER_get_name(cipher);
      cipherSecretBits_ = SSL_CIPHER_get_bits(cipher, &cipherTotalBits_);
    }
  }
  bool disconnect = false;
  TX509Base peer;
  if (OnSslHandshakeDone) OnSslHandshakeDone(*this, static_cast<std::uint16_t>(errCode), peer, disconnect);
  if (errCode == 0 && disconnect && fd_ >= 0) Close();
}

// ---- scheduling ----

bool TSslWSocket::TriggerEvent(TSslEventKind kind) {
  if (!sslEnable_ || pending_[kind]) return false;
  pending_[kind] = true;
  PostEvent(*this, sslEventCode_[kind], static_cast<std::intptr_t>(sessionSerial_), 0);
  if (kind == sslFdWrite) mayFdWrite_ = false;
  return true;
}

void TSslWSocket::TriggerEvents() {
  if (ssl_ == nullptr || !sslEnable_) return;
  if (handshakeCompleted_ && handshakeState_ == sslHandshakeInProgress) {
    handshakeCompleted_ = false;
    SslHandshakeDone(0);
    if (ssl_ == nullptr || !sslEnable_) return;
  }
  bool complete = HandshakeComplete();
  if (!NbioPending()) {
    if (!sendBuffer_.Empty() && complete && mayFdWrite_) {
      TriggerEvent(sslFdWrite);
    } else if (!sslAllSent_ && complete && maySslTryToSend_) {
      maySslTryToSend_ = false;
      SslTryToSend();
      if (ssl_ == nullptr) return;
    } else if (sendBuffer_.Empty() && sslBuffer_.Empty() && dataSentPending_ && complete) {
      if (inSend_) {
        TriggerEvent(sslFdWrite);  // OnDataSent never comes from inside Send
      } else {
        dataSentPending_ = false;
        allSent_ = true;
        TriggerDataSent(0);
        if (ssl_ == nullptr) return;
      }
    }
  } else if (mayFdWrite_) {
    TriggerEvent(sslFdWrite);
  }
  bool decrypted = DecryptedWaiting();
  if (complete && decrypted) {
    if (mayDoRecv_ && TriggerEvent(sslFdRead)) mayDoRecv_ = false;
  } else if (BIO_ctrl_get_write_guarantee(nbio_) > 0 && mayFdRead_) {
    if (TriggerEvent(sslFdRead)) mayFdRead_ = false;
  }
  if (((closeCalled_ && shutdownState_ == 0) || shutdownState_ == 2) && complete && !decrypted)
    TriggerEvent(sslFdClose);
}

void TSslWSocket::FailNetwork(int code) {
  networkError_ = code;
  lastError_ = code;
  TriggerEvent(sslFdClose);
}

bool TSslWSocket::AdvanceTls() {
  ERR_clear_error();
  int r = 1;
  if (!SSL_is_init_finished(ssl_)) r = SSL_do_handshake(ssl_);
  if (r > 0 && SSL_is_init_finished(ssl_)) {
    char c;
    r = SSL_peek(ssl_, &c, 1);
  }
  if (r > 0) return true;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
  if (e == SSL_ERROR_ZERO_RETURN) {
    if (handshakeState_ == sslHandshakeDone) handshakeState_ = sslHandshakePeerClosed;
    return true;
  }
  ERR_clear_error();
  return false;
}

void TSslWSocket::DeliverDataAvailable() {
  try {
    TriggerDataAvailable(0);
  } catch (const std::exception& e) {
    HandleBgException(e);
  }
}

// ---- reading ----

void TSslWSocket::Ssl_FD_READ() {
  if (networkError_ != 0 || ssl_ == nullptr) return;
  if (HandshakeComplete() && pendingWriteLen_ < 0 && DecryptedWaiting()) {
    DeliverDataAvailable();
    TriggerEvents();
    return;
  }
  // Like the plain receive loop, go on reading while the OS filled each request and the handler took
  // everything decrypted; bounded so that one busy connection leaves room for other events.
  for (int round = 0;; ++round) {
    mayFdRead_ = false;
    std::size_t want = BIO_ctrl_get_read_request(nbio_);
    if (want == 0) want = BIO_ctrl_get_write_guarantee(nbio_);
    want = std::min<std::size_t>(want, kMaxSocketRead);
    if (want == 0) {
      mayFdRead_ = true;  // "ibio" is full: WantRead keeps the socket unread until the engine made room
      TriggerEvents();
      return;
    }
    char buf[kMaxSocketRead];
    int got = RawReceive(buf, static_cast<int>(want));
    if (got == 0) {
      if (state_ == wsConnected) TriggerEvent(sslFdClose);
    } else if (got < 0) {
      if (lastError_ > 10000 && lastError_ != 10035 && lastError_ != 10057) FailNetwork(lastError_);
    } else {
      BIO_write(nbio_, buf, got);
      BIO_flush(nbio_);
    }
    if (pendingWriteLen_ < 0) {
      if (!AdvanceTls()) {
        FailNetwork(10053);
        return;
      }
      mayDoRecv_ = true;
    }
    // The handshake (or the peer) may have produced output to send.
    if (NbioPending()) FlushNbio();
    if (ssl_ == nullptr) return;
    if (handshakeCompleted_ && handshakeState_ == sslHandshakeInProgress) {
      TriggerEvents();  // reports the handshake first
      if (ssl_ == nullptr) return;
    }
    bool complete = HandshakeComplete();
    if (complete && DecryptedWaiting()) {
      DeliverDataAvailable();
      if (ssl_ == nullptr) return;
    }
    if (round < 15 && complete && got == static_cast<int>(want) && networkError_ == 0 && fd_ >= 0 &&
        shutdownState_ == 0 && !DecryptedWaiting())
      continue;
    break;
  }
  FinishStep();
}

int TSslWSocket::Receive(void* buffer, int size) {
  if (!TlsActive()) return TWSocket::Receive(buffer, size);
  if (shutdownState_ == 1) {
    lastError_ = 10058;
    return -1;
  }
  if (DecryptedWaiting()) {
    ERR_clear_error();
    int r = BIO_read(sslbio_, buffer, size);
    mayDoRecv_ = true;
    if (r > 0) {
      UpdateInterest();  // reading may have made room in "ibio"
      return r;
    }
    if (r == 0 || BIO_should_retry(sslbio_)) {
      ERR_clear_error();
      lastError_ = 10035;
      return -1;
    }
    ERR_clear_error();
    FailNetwork(10053);
    return -1;
  }
  mayDoRecv_ = true;
  UpdateInterest();
  if (state_ == wsClosed) return 0;
  if (closeCalled_) {
    TriggerEvent(sslFdClose);
    return 0;
  }
  lastError_ = networkError_ == 0 && state_ == wsConnected ? 10035 : (networkError_ != 0 ? networkError_ : 10057);
  return -1;
}

// ---- writing ----

void TSslWSocket::PutDataInSendBuffer(const void* data, int n) {
  if (!sslEnable_) return TWSocket::PutDataInSendBuffer(data, n);
  if (n <= 0) return;
  std::lock_guard<TBufferHandler> guard(sslBuffer_);
  sslBuffer_.Write(data, static_cast<std::size_t>(n));
  sslAllSent_ = false;
  dataSentPending_ = true;
  allSent_ = false;
}

void TSslWSocket::TryToSend() {
  if (!sslEnable_) return TWSocket::TryToSend();
  SslTryToSend();
}

void TSslWSocket::SslTryToSend() {
  if (ssl_ == nullptr) {
    lastError_ = 10035;  // queued until the handshake is started and done
    return;
  }
  if (networkError_ != 0 || closeCalled_) {
    TriggerEvent(sslFdClose);
    return;
  }
  if (shutdownState_ > 0) {
    lastError_ = 10058;
    return;
  }
  if (!HandshakeComplete()) {
    lastError_ = 10035;
    maySslTryToSend_ = true;
    return;
  }
  {
    std::lock_guard<TBufferHandler> guard(sslBuffer_);
    while (!sslBuffer_.Empty()) {
      int count = 0;
      const char* data = sslBuffer_.First(count);
      int len = pendingWriteLen_ >= 0 ? pendingWriteLen_ : count;
      ERR_clear_error();
      int written = BIO_write(sslbio_, data, len);
      if (written > 0) {
        BIO_flush(sslbio_);
        pendingWriteLen_ = -1;
        sslBuffer_.Remove(written);
        continue;
      }
      if (BIO_should_retry(sslbio_)) {
        ERR_clear_error();
        pendingWriteLen_ = len;  // OpenSSL wants the same write repeated once "nbio" is drained
        // Output full: drain "nbio" to the socket now; while the OS takes everything the write is
        // repeated at once. A write waiting for input (a handshake in between) waits for the reads.
        if (BIO_should_write(sslbio_)) {
          FlushNbio();
          if (ssl_ == nullptr || networkError_ != 0) return;
          if (!NbioPending() && sendBuffer_.Empty()) continue;
        }
        maySslTryToSend_ = true;
        lastError_ = 10035;
        break;
      }
      ERR_clear_error();
      if (state_ == wsConnected) FailNetwork(10053);
      return;
    }
    if (!sslBuffer_.Empty()) {
      // Waiting for the socket (its write readiness) or for input (the reads retry the write): what
      // the engine produced meanwhile still goes out, and the scheduler is not run again from here.
      if (NbioPending()) FlushNbio();
      UpdateInterest();
      return;
    }
    sslAllSent_ = true;
    maySslTryToSend_ = true;
  }
  TriggerEvents();
}

void TSslWSocket::FlushNbio() {
  int code = SendBuffered();
  if (code != 0) {
    if (code != 10057) FailNetwork(code);
    return;
  }
  char buf[16384];
  while (sendBuffer_.Empty() && NbioPending()) {
    int n = BIO_read(nbio_, buf, sizeof buf);
    if (n <= 0) break;
    int sent = RawSend(buf, n);
    if (sent < 0) {
      if (lastError_ != 10035 && lastError_ != 10057) {
        FailNetwork(lastError_);
        return;
      }
      sent = 0;
    } else {
      writeCount_ += static_cast<std::uint64_t>(sent);
      if (OnSendData) OnSendData(*this, sent);
      if (fd_ < 0) return;
    }
    if (sent < n) {
      TWSocket::PutDataInSendBuffer(buf + sent, n - sent);  // sent when the socket is writable
      break;
    }
  }
}

void TSslWSocket::Ssl_FD_WRITE() {
  if (networkError_ != 0 || ssl_ == nullptr) return;
  mayFdWrite_ = false;
  FlushNbio();
  if (ssl_ == nullptr || networkError_ != 0) return;
  if (HandshakeComplete()) {
    if (!sslBuffer_.Empty()) {
      SslTryToSend();
      if (ssl_ == nullptr) return;
    } else if (sendBuffer_.Empty() && !NbioPending() && dataSentPending_) {
      dataSentPending_ = false;
      allSent_ = true;
      TriggerDataSent(0);
      if (ssl_ == nullptr) return;
    }
  }
  mayFdWrite_ = sendBuffer_.Empty();
  FinishStep();
}

// The end of each read or write step: a TLS shutdown that has just completed, else the scheduler.
void TSslWSocket::FinishStep() {
  if (shutdownState_ == 1 && TlsShutdownComplete())
    FinishTlsShutdown();
  else
    TriggerEvents();
}

// ---- closing ----

bool TSslWSocket::TlsShutdownComplete() { return networkError_ != 0 || (!NbioPending() && sendBuffer_.Empty()); }

void TSslWSocket::StartTlsShutdown() {
  shutdownState_ = 1;
  if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // produces the close_notify; the peer's is not awaited
    ERR_clear_error();
  }
  FlushNbio();
  if (TlsShutdownComplete()) FinishTlsShutdown();
}

void TSslWSocket::FinishTlsShutdown() {
  shutdownState_ = 2;
  handshakeState_ = sslHandshakeShutDown;
  if (fd_ >= 0 && !sendShutDown_) {
    ::shutdown(fd_, SHUT_WR);
    sendShutDown_ = true;
  }
  TriggerEvent(sslFdClose);
}

void TSslWSocket::Close() {
  if (!TlsActive()) return TWSocket::Close();
  closeCalled_ = true;
  if (HandshakeComplete() && DecryptedWaiting()) {
    TriggerEvents();  // the waiting bytes are delivered first; sslFdClose follows
    return;
  }
  if (!HandshakeComplete() || fd_ < 0) {
    sslEnable_ = false;
    ResetSslSession();
    return TWSocket::Close();
  }
  if (shutdownState_ == 0 && networkError_ == 0)
    StartTlsShutdown();
  else
    TriggerEvent(sslFdClose);
  UpdateInterest();
}

void TSslWSocket::Ssl_FD_CLOSE(int err) {
  if (state_ == wsConnecting || fd_ < 0) return;
  closeCalled_ = true;
  closeSeen_ = true;
  if (networkError_ == 0) {
    if (HandshakeComplete() && DecryptedWaiting()) {
      TriggerEvents();
      return;
    }
    if (BytesWaiting() > 0 && BIO_ctrl_get_write_guarantee(nbio_) > 0) {
      Ssl_FD_READ();  // bytes still waiting in the OS are read first
      if (ssl_ != nullptr && fd_ >= 0) TriggerEvent(sslFdClose);
      return;
    }
    if (lastError_ > 10000 && lastError_ != 10035) networkError_ = lastError_;
    if (HandshakeComplete() && shutdownState_ < 2 && networkError_ == 0) {
      if (shutdownState_ == 0) StartTlsShutdown();
      if (shutdownState_ < 2) return;  // the close waits for the shutdown to go out
    }
  }
  int code = err != 0 ? err : networkError_;
  if (!HandshakeComplete() && !destroying_) {
    SslHandshakeDone(1);
    if (fd_ < 0) return;  // the handler closed or aborted the socket
  }
  if (state_ == wsConnected && code == 0 && shutdownState_ < 2 && !sendShutDown_) {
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

// ---- readiness ----

void TSslWSocket::Do_FD_CONNECT(int err) {
  TWSocket::Do_FD_CONNECT(err);
  if (sslEnable_ && err == 0 && ssl_ == nullptr && state_ == wsConnected) {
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
  if (ssl_ == nullptr) return TWSocket::Do_FD_CLOSE(err);
  Ssl_FD_CLOSE(err);
}

bool TSslWSocket::HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) {
  for (int kind = sslFdRead; kind <= sslFdClose; ++kind) {
    if (code != sslEventCode_[kind]) continue;
    if (static_cast<std::uint64_t>(wParam) != sessionSerial_) return true;  // of an earlier session
    pending_[kind] = false;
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
