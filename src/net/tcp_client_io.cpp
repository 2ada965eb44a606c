// The socket's traffic: readiness events, the receive loop, receiving and buffered sending. See
// tcp_client.h; connecting, lookups and closing are in tcp_client.cpp.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/loop.h"
#include "net/tcp_client.h"

namespace qvn::net {

namespace {

// For these codes TryToSend closes the socket and raises OnSessionClosed instead of raising an
// exception.
bool ConnectionGone(int code) {
  return code == 10054 || code == 10038 || code == 10057 || code == 10022 || code == 10053;
}

}  // namespace

// ---- readiness ----

bool TTcpClient::HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) {
  // For OS readiness, wParam is the fd and lParam the epoll bits. Delivered lets the loop apply
  // Arm for this fd again.
  if (code == readinessCode_) {
    Loop().Delivered(static_cast<int>(wParam));
    if (static_cast<int>(wParam) == fd_) armed_ = 0;  // one-shot: reported, so disarmed
    OnReadiness(static_cast<int>(wParam), static_cast<std::uint32_t>(lParam), 0, 0);
    return true;
  }
  if (code == postedReadinessCode_) {
    // Posted readiness names the handle by its serial: a later handle may reuse the fd number.
    if (static_cast<std::uint64_t>(wParam) == handleSerial_)
      OnReadiness(fd_, 0, static_cast<int>(lParam & 0xFFFF), static_cast<int>(lParam >> 16));
    return true;
  }
  // For a lookup completion, wParam is the job serial.
  if (code == lookupCode_) {
    OnLookupEvent(wParam);
    return true;
  }
  return TEventTarget::HandleEvent(code, wParam, lParam);
}

// The bits and error are packed into one value: FD_WRITE with error 0 gives 0x02.
void TTcpClient::PostReadiness(int bits, int err) {
  PostEvent(*this, postedReadinessCode_, static_cast<std::intptr_t>(handleSerial_),
            static_cast<std::intptr_t>(bits) | (static_cast<std::intptr_t>(err) << 16));
}

void TTcpClient::OnReadiness(int fd, std::uint32_t epollEvents, int bits, int err) {
  if (fd < 0 || fd != fd_) return;  // an event of an earlier handle
  int closeErr = err;
  // Only OS readiness is translated here; posted readiness already arrives as bits.
  if (epollEvents != 0) {
    int soError = 0;
    // SO_ERROR is read only when epoll reports an error or a hangup.
    if (epollEvents & (EPOLLERR | EPOLLHUP)) {
      socklen_t len = sizeof soError;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len);
    }
    if (state_ == wsConnecting || state_ == wsOpened) {
      if (epollEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        // While connecting, writability or an error is the connect outcome. EPOLLHUP alone with
        // SO_ERROR 0 becomes ECONNREFUSED, mapped for FD_CONNECT.
        if (soError == 0 && !(epollEvents & EPOLLOUT)) soError = ECONNREFUSED;
        bits |= FD_CONNECT;
        err = WinsockErrorFromErrno(soError);
      }
    } else {
      if (epollEvents & EPOLLIN) bits |= FD_READ;
      if (epollEvents & EPOLLOUT) bits |= FD_WRITE;
      // Once Do_FD_CLOSE has set closeSeen_, no further FD_CLOSE is reported.
      if ((epollEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !closeSeen_) {
        bits |= FD_CLOSE;
        closeErr = WinsockErrorFromErrno(soError);
      }
    }
  }
  // Handlers run in the order connect, read, write, close. Each step rechecks fd_, because a
  // handler may have closed the socket and set fd_ to -1.
  if ((bits & FD_CONNECT) && fd == fd_) Do_FD_CONNECT(err);
  if ((bits & FD_READ) && fd == fd_) Do_FD_READ(0);
  if ((bits & FD_WRITE) && fd == fd_) Do_FD_WRITE(0);
  if ((bits & FD_CLOSE) && fd == fd_) Do_FD_CLOSE(closeErr);
  // After the handlers run, readiness is armed again for the state they left.
  if (fd == fd_) UpdateInterest();
}

bool TTcpClient::WantWrite() { return !sendBuffer_.Empty(); }

// When connected, EPOLLRDHUP is watched until the close is seen, EPOLLIN while WantRead, and
// EPOLLOUT while bytes are queued. When connecting, only EPOLLOUT is watched; in any other state
// nothing is.
void TTcpClient::UpdateInterest() {
  if (fd_ < 0) return;
  std::uint32_t events = 0;
  if (state_ == wsConnected) {
    if (!closeSeen_) events |= EPOLLRDHUP | (WantRead() ? EPOLLIN : 0u);
    if (WantWrite()) events |= EPOLLOUT;
  } else if (state_ == wsConnecting) {
    events = EPOLLOUT;
  }
  if (events == armed_) return;  // already armed as wanted
  // When Arm refuses, armed_ keeps its old value, so a later call tries again.
  if (Loop().Arm(fd_, events)) armed_ = events;
}

void TTcpClient::Do_FD_CONNECT(int err) {
  // This flag stops a later FD_READ from reporting the connection a second time.
  connectEventSeen_ = true;
  if (state_ == wsConnected) return;
  ChangeState(wsConnected);
  TriggerSessionConnected(err);
  // A failed connect is still reported through OnSessionConnected(err); the socket is then closed
  // unless the handler already closed it.
  if (err != 0 && state_ != wsClosed) Close();
}

void TTcpClient::Do_FD_READ(int err) {
  // A read that arrives before the connect event is treated as the connection, and
  // OnSessionConnected is raised first.
  if (!connectEventSeen_ && state_ != wsConnected) {
    connectEventSeen_ = true;
    ChangeState(wsConnected);
    TriggerSessionConnected(err);
  }
  ReceiveLoop(err);
}

void TTcpClient::ReceiveLoop(int err) {
  readEnabled_ = false;  // a recv (by the handler or the discard below) enables read readiness again
  for (;;) {
    // Clearing LastError lets an error from the handler's Receive end the loop.
    lastError_ = 0;
    std::uint64_t before = readCount_;
    if (OnDataAvailable) {
      try {
        TriggerDataAvailable(err);
      } catch (...) {
        break;  // an error of the handler ends the loop and is discarded
      }
    } else {
      // With no handler, waiting bytes are read in 4096-byte chunks and dropped.
      char discard[4096];
      RawReceive(discard, sizeof discard);
    }
    if (fd_ < 0) break;
    if (lastError_ != 0) {
      if (lastError_ == -1) lastError_ = 0;
      break;
    }
    // The loop stops when nothing waits or when FIONREAD fails.
    if (BytesWaiting() <= 0) break;
    // A handler that read nothing would be offered the same bytes forever; its next Receive re-arms.
    if (readCount_ == before) break;
  }
}

void TTcpClient::Do_FD_WRITE(int err) {
  TryToSend();
  // OnDataSent is raised only when the buffer is empty after the attempt and the handle is still
  // open; this includes the FD_WRITE posted by Send.
  if (fd_ >= 0 && sendBuffer_.Empty()) TriggerDataSent(err);
}

void TTcpClient::Do_FD_CLOSE(int err) {
  // closeSeen_ stops EPOLLIN and EPOLLRDHUP from being armed again. Bytes still waiting are
  // offered before OnSessionClosed.
  if (state_ == wsConnecting || fd_ < 0) return;
  closeSeen_ = true;
  if (BytesWaiting() > 0) ReceiveLoop(0);
  if (fd_ < 0) return;
  if (!closeInvoked_) {
    closeInvoked_ = true;
    TriggerSessionClosed(err);
  }
  // closeInvoked_ is already set here, so this Close raises no second OnSessionClosed.
  if (state_ != wsClosed) Close();
}

// ---- receive ----

int TTcpClient::RawReceive(void* buffer, int size) {
  if (fd_ < 0) {
    // Without a handle the result is -1 with 10057.
    lastError_ = 10057;
    return -1;
  }
  bool wasEnabled = readEnabled_;
  // Every recv attempt, even a failing one, enables read readiness again. Only a 0 from a nonzero
  // size marks the end of the stream.
  readEnabled_ = true;
  ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(std::max(size, 0)), 0);
  if (n < 0) {
    lastError_ = WinsockErrorFromErrno(errno);
    n = -1;
  } else {
    readCount_ += static_cast<std::uint64_t>(n);
    if (n == 0 && size > 0) readEnabled_ = false;  // end of stream: nothing more to wait for
  }
  // Readiness is armed again only on the change from disabled to enabled, as happens with the
  // first read inside ReceiveLoop.
  if (!wasEnabled && readEnabled_) UpdateInterest();
  return static_cast<int>(n);
}

int TTcpClient::Receive(void* buffer, int size) { return RawReceive(buffer, size); }

int TTcpClient::BytesWaiting() {
  // Without a handle the count is 0; when ioctl fails it is -1 with LastError set.
  if (fd_ < 0) return 0;
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0) {
    lastError_ = WinsockErrorFromErrno(errno);
    return -1;
  }
  return count;
}

// ---- send ----

int TTcpClient::RawSend(const void* data, int size) {
  // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a signal; after a send-side
  // ShutDown, EPIPE is reported as 10058.
  ssize_t n = ::send(fd_, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0) {
    int code = errno == EPIPE && sendShutDown_ ? 10058 : WinsockErrorFromErrno(errno);
    lastError_ = code;
    return -1;
  }
  return static_cast<int>(n);
}

int TTcpClient::SendBuffered() {
  // The buffer stays locked for the whole drain, so a PutDataInSendBuffer on another thread waits.
  std::unique_lock<TSendBuffer> guard(sendBuffer_);
  for (;;) {
    // The blocks go out as they are, several in one gathering write.
    iovec parts[64];
    int count = sendBuffer_.Gather(parts, 64);
    if (count == 0) return 0;
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      lastError_ = errno == EPIPE && sendShutDown_ ? 10058 : WinsockErrorFromErrno(errno);
      // 10035 (would block) is not a failure: 0 is returned and the bytes stay queued.
      return lastError_ == 10035 ? 0 : lastError_;
    }
    if (sent == 0) return 0;
    sendBuffer_.RemoveBytes(static_cast<std::size_t>(sent));
    writeCount_ += static_cast<std::uint64_t>(sent);
    // A partial write means the OS is full. With three 4096-byte blocks and 5000 sent, 7288 bytes
    // stay queued until the next writability.
    if (static_cast<std::size_t>(sent) < total) return 0;
  }
}

void TTcpClient::TryToSend() {
  if (fd_ < 0 || sendBuffer_.Empty()) {
    allSent_ = true;
    return;
  }
  int code = SendBuffered();
  if (code != 0) {
    // closeInvoked_ is set first, so Close gives no OnSessionClosed(0); the event is then raised
    // with the failing code.
    if (ConnectionGone(code)) {
      closeInvoked_ = true;
      Close();
      TriggerSessionClosed(code);
    } else {
      // Any other failing code is raised as an exception.
      SocketError("TryToSend failed", code);
    }
    return;
  }
  // When bytes remain, UpdateInterest arms EPOLLOUT, and Do_FD_WRITE resumes the sending.
  if (sendBuffer_.Empty())
    allSent_ = true;
  else
    UpdateInterest();
}

void TTcpClient::PutDataInSendBuffer(const void* data, int n) {
  // Zero or negative counts queue nothing and leave AllSent unchanged.
  if (n <= 0) return;
  std::lock_guard<TSendBuffer> guard(sendBuffer_);
  sendBuffer_.Write(data, static_cast<std::size_t>(n));
  allSent_ = false;
}

int TTcpClient::Send(const void* data, int n) {
  // This also fires while wsConnecting. Because the handle is open, SocketError's 10057 closes it
  // and raises OnSessionClosed before raising the exception.
  if (state_ != wsConnected) {
    SocketError("Send", 10057);
    return -1;
  }
  allSent_ = false;
  if (n > 0) PutDataInSendBuffer(data, n);
  inSend_ = true;
  try {
    TryToSend();
  } catch (...) {
    // inSend_ is cleared before the error is raised again.
    inSend_ = false;
    throw;
  }
  inSend_ = false;
  if (allSent_ && fd_ >= 0) PostReadiness(FD_WRITE);  // OnDataSent always comes later, from the loop
  // The returned count is n even when part of the data is still queued.
  return n > 0 ? n : 0;
}

int TTcpClient::SendText(const std::string& text) {
  // Empty text returns 0 without calling Send, so there is no state check and no OnDataSent.
  if (text.empty()) return 0;
  return Send(text.data(), static_cast<int>(text.size()));
}

}  // namespace qvn::net
