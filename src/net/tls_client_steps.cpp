// The TLS socket's engine: the read and write steps that move bytes between the socket, the TLS pipe
// and the owner, and the scheduler that decides, after every step, which internal event to post next.
// Every step runs on the owning thread; each internal event kind is queued at most once at a time.
// A handler called from a step may reset the session or close the socket: every step looks at
// pipe_ and fd_ again after calling out.
#include <algorithm>

#include "net/tls_client.h"

namespace qvn::net {

namespace {

constexpr int kMaxSocketRead = 8192;

}  // namespace

// ---- scheduling ----

bool TTlsClient::TriggerEvent(TTlsEventKind kind) {
  if (!tlsEnable_ || flags_.queued[kind]) return false;
  flags_.queued[kind] = true;
  PostEvent(*this, tlsEventCode_[kind], static_cast<std::intptr_t>(sessionSerial_), 0);
  if (kind == tlsFdWrite) flags_.mayFdWrite = false;
  return true;
}

void TTlsClient::TriggerEvents() {
  if (pipe_ == nullptr || !tlsEnable_) return;
  if (pipe_->TakeHandshakeCompletion()) {
    TlsHandshakeDone(0);
    if (pipe_ == nullptr || !tlsEnable_) return;
  }
  bool complete = HandshakeComplete();
  // What the pipe produced leaves now while the socket takes it: a posted write step would queue each
  // record behind the events of every other connection on the shared loop, a wait per command.
  if (NbioPending() && sendBuffer_.Empty() && networkError_ == 0) {
    FlushNbio();
    if (pipe_ == nullptr) return;
  }
  if (!NbioPending()) {
    if (!sendBuffer_.Empty() && complete && flags_.mayFdWrite) {
      TriggerEvent(tlsFdWrite);
    } else if (!flags_.tlsAllSent && complete && flags_.mayTlsTryToSend) {
      flags_.mayTlsTryToSend = false;
      TlsTryToSend();
      if (pipe_ == nullptr) return;
    } else if (sendBuffer_.Empty() && tlsBuffer_.Empty() && flags_.dataSentPending && complete) {
      if (inSend_) {
        TriggerEvent(tlsFdWrite);  // OnDataSent never comes from inside Send
      } else {
        flags_.dataSentPending = false;
        allSent_ = true;
        TriggerDataSent(0);
        if (pipe_ == nullptr) return;
      }
    }
  } else if (flags_.mayFdWrite) {
    TriggerEvent(tlsFdWrite);
  }
  bool decrypted = DecryptedWaiting();
  if (complete && decrypted) {
    if (flags_.mayDoRecv && TriggerEvent(tlsFdRead)) flags_.mayDoRecv = false;
  } else if (pipe_->NetworkRoom() > 0 && flags_.mayFdRead) {
    if (TriggerEvent(tlsFdRead)) flags_.mayFdRead = false;
  }
  TTlsShutdown shutdown = ShutdownState();
  if (((flags_.closeCalled && shutdown == TTlsShutdown::None) || shutdown == TTlsShutdown::Complete) && complete &&
      !decrypted)
    TriggerEvent(tlsFdClose);
}

void TTlsClient::FinishStep() {
  if (ShutdownState() == TTlsShutdown::CloseNotifySent && TlsShutdownComplete())
    FinishTlsShutdown();
  else
    TriggerEvents();
}

void TTlsClient::FailNetwork(int code) {
  networkError_ = code;
  lastError_ = code;
  TriggerEvent(tlsFdClose);
}

void TTlsClient::DeliverDataAvailable() {
  try {
    TriggerDataAvailable(0);
  } catch (const std::exception& e) {
    HandleBgException(e);
  }
}

// ---- reading ----

void TTlsClient::Tls_FD_READ() {
  if (networkError_ != 0 || pipe_ == nullptr) return;
  if (HandshakeComplete() && !pipe_->WriteRetryPending() && DecryptedWaiting()) {
    DeliverDataAvailable();
    TriggerEvents();
    return;
  }
  // Like the plain receive loop, go on reading while the OS filled each request and the handler took
  // everything decrypted; bounded so that one busy connection leaves room for other events.
  for (int round = 0;; ++round) {
    flags_.mayFdRead = false;
    // As much as the pipe takes, not just what OpenSSL asked for: it asks for a record's 5-byte header
    // and then its body, and a read each would double the reads of every exchange.
    std::size_t want = std::min<std::size_t>(pipe_->NetworkRoom(), kMaxSocketRead);
    if (want == 0) {
      flags_.mayFdRead = true;  // the pipe is full: WantRead keeps the socket unread until it made room
      TriggerEvents();
      return;
    }
    char buf[kMaxSocketRead];
    int got = RawReceive(buf, static_cast<int>(want));
    if (got == 0) {
      if (state_ == wsConnected) TriggerEvent(tlsFdClose);
    } else if (got < 0) {
      if (lastError_ > 10000 && lastError_ != 10035 && lastError_ != 10057) FailNetwork(lastError_);
    } else {
      pipe_->FeedNetwork(buf, got);
    }
    if (!pipe_->WriteRetryPending()) {
      if (!pipe_->Advance()) {
        FailNetwork(10053);
        return;
      }
      flags_.mayDoRecv = true;
    }
    // The handshake (or the peer) may have produced output to send.
    if (NbioPending()) FlushNbio();
    if (pipe_ == nullptr) return;
    if (pipe_->HandshakeFinishPending()) {
      TriggerEvents();  // reports the handshake first
      if (pipe_ == nullptr) return;
    }
    bool complete = HandshakeComplete();
    if (complete && DecryptedWaiting()) {
      DeliverDataAvailable();
      if (pipe_ == nullptr) return;
    }
    if (round < 15 && complete && got == static_cast<int>(want) && networkError_ == 0 && fd_ >= 0 &&
        ShutdownState() == TTlsShutdown::None && !DecryptedWaiting())
      continue;
    break;
  }
  FinishStep();
}

int TTlsClient::Receive(void* buffer, int size) {
  if (!TlsActive()) return TTcpClient::Receive(buffer, size);
  if (ShutdownState() == TTlsShutdown::CloseNotifySent) {
    lastError_ = 10058;
    return -1;
  }
  if (DecryptedWaiting()) {
    TTlsPipe::Result r = pipe_->ReadPlain(buffer, size);
    flags_.mayDoRecv = true;
    if (r.status == TTlsPipe::Status::Ok) {
      UpdateInterest();  // reading may have made room in the pipe
      return r.bytes;
    }
    if (r.status != TTlsPipe::Status::Failed) {
      lastError_ = 10035;
      return -1;
    }
    FailNetwork(10053);
    return -1;
  }
  flags_.mayDoRecv = true;
  UpdateInterest();
  if (state_ == wsClosed) return 0;
  if (flags_.closeCalled) {
    TriggerEvent(tlsFdClose);
    return 0;
  }
  lastError_ = networkError_ == 0 && state_ == wsConnected ? 10035 : (networkError_ != 0 ? networkError_ : 10057);
  return -1;
}

// ---- writing ----

void TTlsClient::PutDataInSendBuffer(const void* data, int n) {
  if (!tlsEnable_) return TTcpClient::PutDataInSendBuffer(data, n);
  if (n <= 0) return;
  std::lock_guard<TSendBuffer> guard(tlsBuffer_);
  tlsBuffer_.Write(data, static_cast<std::size_t>(n));
  flags_.tlsAllSent = false;
  flags_.dataSentPending = true;
  allSent_ = false;
}

void TTlsClient::TryToSend() {
  if (!tlsEnable_) return TTcpClient::TryToSend();
  TlsTryToSend();
}

void TTlsClient::TlsTryToSend() {
  if (pipe_ == nullptr) {
    lastError_ = 10035;  // queued until the handshake is started and done
    return;
  }
  if (networkError_ != 0 || flags_.closeCalled) {
    TriggerEvent(tlsFdClose);
    return;
  }
  if (ShutdownState() != TTlsShutdown::None) {
    lastError_ = 10058;
    return;
  }
  if (!HandshakeComplete()) {
    lastError_ = 10035;
    flags_.mayTlsTryToSend = true;
    return;
  }
  {
    std::lock_guard<TSendBuffer> guard(tlsBuffer_);
    while (!tlsBuffer_.Empty()) {
      int count = 0;
      const char* data = tlsBuffer_.First(count);
      TTlsPipe::Result r = pipe_->WritePlain(data, count);
      if (r.status == TTlsPipe::Status::Ok) {
        tlsBuffer_.Remove(r.bytes);
        continue;
      }
      if (r.status == TTlsPipe::Status::Failed) {
        if (state_ == wsConnected) FailNetwork(10053);
        return;
      }
      // Output full: drain the pipe to the socket now; while the OS takes everything the write is
      // repeated at once. A write waiting for input (a handshake in between) waits for the reads.
      if (r.status == TTlsPipe::Status::OutputFull) {
        FlushNbio();
        if (pipe_ == nullptr || networkError_ != 0) return;
        if (!NbioPending() && sendBuffer_.Empty()) continue;
      }
      flags_.mayTlsTryToSend = true;
      lastError_ = 10035;
      break;
    }
    if (!tlsBuffer_.Empty()) {
      // Waiting for the socket (its write readiness) or for input (the reads retry the write): what
      // the pipe produced meanwhile still goes out, and the scheduler is not run again from here.
      if (NbioPending()) FlushNbio();
      UpdateInterest();
      return;
    }
    flags_.tlsAllSent = true;
    flags_.mayTlsTryToSend = true;
  }
  TriggerEvents();
}

void TTlsClient::FlushNbio() {
  int code = SendBuffered();
  if (code != 0) {
    if (code != 10057) FailNetwork(code);
    return;
  }
  char buf[16384];
  while (sendBuffer_.Empty() && NbioPending()) {
    int n = pipe_->TakeNetworkOutput(buf, sizeof buf);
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
    }
    if (sent < n) {
      TTcpClient::PutDataInSendBuffer(buf + sent, n - sent);  // sent when the socket is writable
      break;
    }
  }
}

void TTlsClient::Tls_FD_WRITE() {
  if (networkError_ != 0 || pipe_ == nullptr) return;
  flags_.mayFdWrite = false;
  FlushNbio();
  if (pipe_ == nullptr || networkError_ != 0) return;
  if (HandshakeComplete()) {
    if (!tlsBuffer_.Empty()) {
      TlsTryToSend();
      if (pipe_ == nullptr) return;
    } else if (sendBuffer_.Empty() && !NbioPending() && flags_.dataSentPending) {
      flags_.dataSentPending = false;
      allSent_ = true;
      TriggerDataSent(0);
      if (pipe_ == nullptr) return;
    }
  }
  flags_.mayFdWrite = sendBuffer_.Empty();
  FinishStep();
}

}  // namespace qvn::net
