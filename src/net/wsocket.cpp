// Asynchronous IPv4 TCP client socket: see wsocket.h.
#include "net/wsocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "net/thread_loop.h"

namespace qvn::net {

namespace {

// Dotted IPv4 text: optional leading spaces, four decimal parts below 256 separated by exactly three
// dots (the text starts with a digit and each dot is followed by one), optional trailing spaces.
bool ParseDotted(const std::string& text, std::uint32_t& address) {
  std::size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= n || text[i] != '.') return false;
      ++i;
    }
    if (i >= n || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Checking after every digit keeps `number` from overflowing, whatever the count of digits.
    unsigned number = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      if (number > 255) return false;
      ++i;
    }
    value = (value << 8) | number;
  }
  while (i < n && text[i] == ' ') ++i;
  if (i != n) return false;
  address = htonl(value);
  return true;
}

// `address` is in network order, as ParseDotted and sockaddr_in hold it.
std::string FormatAddress(std::uint32_t address) {
  char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// getaddrinfo for IPv4 stream addresses: the addresses in resolver order, or a Windows Sockets code.
int ResolveHost(const std::string& host, std::vector<std::string>& addresses) {
  // The lookup runs on the calling thread and blocks it. Results are appended to `addresses`, and
  // an answer with no entries gives 11004.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0) return WinsockErrorFromGai(rc, errno);
  for (addrinfo* p = result; p != nullptr; p = p->ai_next) {
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
    addresses.push_back(FormatAddress(sin->sin_addr.s_addr));
  }
  freeaddrinfo(result);
  return addresses.empty() ? 11004 : 0;
}

// The codes that make TryToSend close the connection and report it closed, rather than report an
// error.
bool ConnectionGone(int code) {
  return code == 10054 || code == 10038 || code == 10057 || code == 10022 || code == 10053;
}

}  // namespace

// An asynchronous name lookup on a helper thread. `target` is cleared (under `lock`) when the socket
// cancels it, after which the helper posts nothing.
struct TWSocket::LookupJob {
  // Guards `target`, `error` and `addresses` between the helper thread and the socket.
  std::mutex lock;
  TWSocket* target = nullptr;
  int code = 0;
  // Matched by OnLookupEvent, so an answer to a lookup cancelled or replaced since then is
  // ignored.
  std::uint64_t serial = 0;
  int error = 0;
  std::vector<std::string> addresses;
};

// TEventControl gets room for the three codes taken here plus `extraCodes` more.
TWSocket::TWSocket(int extraCodes) : TEventControl(3 + extraCodes), sendBuffer_(TBufferHandler::kDefaultBufSize) {
  readinessCode_ = TakeEventCode();
  postedReadinessCode_ = TakeEventCode();
  lookupCode_ = TakeEventCode();
}

TWSocket::~TWSocket() {
  // Set first, so closing from here fires no OnSessionClosed. The lookup is cancelled first too,
  // so the helper posts nothing to a destroyed socket. The qualified call runs this class's
  // InternalClose, not an override.
  destroying_ = true;
  CancelDnsLookup();
  if (fd_ >= 0) {
    try {
      TWSocket::InternalClose(true, 0);
    } catch (...) {
    }
  }
}

// ---- properties ----

#define QVN_SET_CLOSED_PROPERTY(Name, member, cache)                                         \
  void TWSocket::Set##Name(const std::string& value) {                                       \
    if (state_ != wsClosed) throw ESocketException("Cannot change " #Name " if not closed"); \
    member = std::string(qvn::Trim(value));                                                  \
    cache                                                                                    \
  }
// Each setter works only while closed, trims its value, and clears the matching resolved flag so
// the next Connect resolves again. Proto also clears the port, since a port name is looked up for
// a protocol.
QVN_SET_CLOSED_PROPERTY(Addr, addr_, resolvedAddr_ = false;)
QVN_SET_CLOSED_PROPERTY(Port, port_, resolvedPort_ = false;)
QVN_SET_CLOSED_PROPERTY(Proto, proto_, resolvedProto_ = false; resolvedPort_ = false;)
QVN_SET_CLOSED_PROPERTY(LocalPort, localPort_, )
#undef QVN_SET_CLOSED_PROPERTY

void TWSocket::SetLocalAddr(const std::string& value) {
  if (state_ != wsClosed) throw ESocketException("Cannot change LocalAddr if not closed");
  localAddr_ = std::string(qvn::Trim(value));
  // An empty local address means any address.
  if (localAddr_.empty()) localAddr_ = "0.0.0.0";
}

void TWSocket::ChangeState(TSocketState newState) {
  TSocketState old = state_;
  state_ = newState;
  // Listeners hear only real changes. A listener may change the state again, which Connect checks.
  if (old != newState && OnChangeState) OnChangeState(*this, old, newState);
}

// InternalClose calls this after every close: address, port and protocol must be set again before
// the next Connect.
void TWSocket::ResetDefaults() {
  addr_.clear();
  port_.clear();
  proto_ = "tcp";
  localAddr_ = "0.0.0.0";
  localPort_ = "0";
  resolvedAddr_ = resolvedPort_ = resolvedProto_ = false;
  lingerOnOff_ = wsLingerOn;
  lingerTimeout_ = 0;
  ResetConnectionFlags();
}

// The per-connection flags, as they stand before a connection starts.
void TWSocket::ResetConnectionFlags() {
  allSent_ = true;
  closeInvoked_ = false;
  closeSeen_ = false;
  readEnabled_ = true;
  sendShutDown_ = false;
  connectEventSeen_ = false;
}

// ---- errors and events ----

void TWSocket::SocketError(const std::string& operation, int code) {
  // For 10054 and 10057 the handle is given up at once and the close is reported once. Then
  // OnError handles the error, or the call throws.
  lastError_ = code;
  std::string text = ErrorReport(code, operation);
  if ((code == 10054 || code == 10057) && fd_ >= 0) {
    Loop().Unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
    if (state_ != wsClosed) {
      ChangeState(wsClosed);
      if (!closeInvoked_ && !destroying_) {
        closeInvoked_ = true;
        TriggerSessionClosed(code);
      }
    }
  }
  if (OnError) {
    OnError(*this);
    return;
  }
  throw ESocketException(text);
}

void TWSocket::TriggerDataAvailable(int err) {
  // Error codes reach the handlers cut to 16 bits.
  if (OnDataAvailable) OnDataAvailable(*this, static_cast<std::uint16_t>(err));
}
void TWSocket::TriggerSessionClosed(int err) {
  if (OnSessionClosed) OnSessionClosed(*this, static_cast<std::uint16_t>(err));
}
void TWSocket::TriggerDataSent(int err) {
  if (OnDataSent) OnDataSent(*this, static_cast<std::uint16_t>(err));
}
void TWSocket::TriggerSessionConnected(int err) {
  if (OnSessionConnected) OnSessionConnected(*this, static_cast<std::uint16_t>(err));
}

// ---- name lookup ----

void TWSocket::DnsLookup(const std::string& host) {
  std::string name(qvn::Trim(host));
  if (name.empty()) throw ESocketException("DNS lookup: invalid host name.");
  CancelDnsLookup();
  lookupResult_.clear();
  lookupResultList_.clear();
  std::uint32_t address;
  // Dotted text is answered at once: OnDnsLookupDone runs before DnsLookup returns. The all-ones
  // address (INADDR_NONE) goes to the resolver instead.
  if (ParseDotted(name, address) && address != INADDR_NONE) {
    lookupResult_ = FormatAddress(address);
    lookupResultList_.push_back(lookupResult_);
    if (OnDnsLookupDone) OnDnsLookupDone(*this, 0);
    return;
  }
  // The thread holds its own pointer to the job, so the job outlives a socket destroyed during the
  // lookup.
  auto job = std::make_shared<LookupJob>();
  job->target = this;
  job->code = lookupCode_;
  job->serial = ++lookupSerial_;
  try {
    std::thread([job, name] {
      std::vector<std::string> addresses;
      int error = ResolveHost(name, addresses);
      // PostEvent runs under the job's lock. A CancelDnsLookup either comes before, and nothing is
      // posted, or after the post, and the serial check drops the event.
      std::lock_guard<std::mutex> guard(job->lock);
      if (job->target == nullptr) return;
      job->error = error;
      job->addresses = std::move(addresses);
      PostEvent(*job->target, job->code, static_cast<std::intptr_t>(job->serial));
    }).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot start is reported by throwing. The job was never stored, so nothing
    // waits for it.
    int code = WinsockErrorFromErrno(e.code().value());
    throw ESocketException(name + ": can't start DNS lookup - " + ErrorDescWithCode(code));
  }
  lookup_ = std::move(job);
}

void TWSocket::CancelDnsLookup() {
  if (!lookup_) return;
  // With lookup_ empty, OnLookupEvent drops the helper's event.
  std::shared_ptr<LookupJob> job = std::move(lookup_);  // outlives the guard below
  std::lock_guard<std::mutex> guard(job->lock);
  job->target = nullptr;
}

void TWSocket::OnLookupEvent(std::intptr_t serial) {
  if (!lookup_ || lookup_->serial != static_cast<std::uint64_t>(serial)) return;  // cancelled meanwhile
  int error;
  {
    std::lock_guard<std::mutex> guard(lookup_->lock);
    error = lookup_->error;
    lookupResultList_ = std::move(lookup_->addresses);
  }
  lookup_.reset();
  // The first address in resolver order becomes the single result; with none, the result is empty.
  lookupResult_ = lookupResultList_.empty() ? std::string() : lookupResultList_.front();
  if (OnDnsLookupDone) OnDnsLookupDone(*this, static_cast<std::uint16_t>(error));
}

// ---- connect ----

void TWSocket::ResolveForConnect() {
  // Each of protocol, port and address is resolved only when its flag is clear, so a reconnect
  // with unchanged settings resolves nothing.
  if (!resolvedProto_) {
    std::string proto = proto_;
    proto = LowerAscii(proto);
    if (proto.empty()) throw ESocketException("connect: Winsock Resolve Proto: Invalid Protocol.");
    if (std::isdigit(static_cast<unsigned char>(proto[0]))) {
      // A protocol given by number, such as "17", is taken as it stands; its digits decide the
      // socket type below.
      protocol_ = std::atoi(proto.c_str());
    } else if (proto == "tcp") {
      protocol_ = IPPROTO_TCP;
    } else if (proto == "udp") {
      protocol_ = IPPROTO_UDP;
    } else if (proto == "raw") {
      protocol_ = IPPROTO_RAW;
    } else {
      protoent entry{}, *found = nullptr;
      char buf[1024];
      if (getprotobyname_r(proto.c_str(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
        throw ESocketException("connect: Winsock Resolve Proto: Cannot convert protocol '" + proto_ + "' - " +
                               ErrorDescWithCode(10043));
      protocol_ = found->p_proto;
    }
    // TCP gives a stream socket and UDP a datagram socket; any other protocol, named or numbered,
    // gives a raw socket.
    sockType_ = protocol_ == IPPROTO_TCP ? SOCK_STREAM : protocol_ == IPPROTO_UDP ? SOCK_DGRAM : SOCK_RAW;
    resolvedProto_ = true;
  }
  if (!resolvedPort_) {
    if (port_.empty()) throw ESocketException("connect: Winsock Resolve Port: Invalid Port.");
    // Only the leading digits count: "25abc" is port 25.
    if (std::isdigit(static_cast<unsigned char>(port_[0]))) {
      unsigned value = 0;
      for (std::size_t i = 0; i < port_.size() && std::isdigit(static_cast<unsigned char>(port_[i])); ++i)
        value = value * 10 + static_cast<unsigned>(port_[i] - '0');
      sinPort_ = htons(static_cast<std::uint16_t>(value));
    } else {
      if (proto_.empty()) throw ESocketException("connect: Winsock Resolve Port: Invalid Proto.");
      std::string proto = proto_;
      proto = LowerAscii(proto);
      servent entry{}, *found = nullptr;
      char buf[1024];
      if (getservbyname_r(port_.c_str(), proto.c_str(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
        throw ESocketException("connect: Winsock Resolve Port: Cannot convert port '" + port_ + "' - " +
                               ErrorDescWithCode(11004));
      // s_port is already in network order, so it is not converted.
      sinPort_ = static_cast<std::uint16_t>(found->s_port);
    }
    resolvedPort_ = true;
  }
  if (!resolvedAddr_) {
    if (addr_.empty()) throw ESocketException("connect: Winsock Resolve Host: '" + addr_ + "' Invalid IP address.");
    std::uint32_t address;
    // A host name is resolved here, blocking the caller, and its first IPv4 address is used.
    if (!ParseDotted(addr_, address)) {
      std::vector<std::string> addresses;
      int code = ResolveHost(addr_, addresses);
      if (code != 0)
        throw ESocketException("connect: Winsock Resolve Host: Cannot convert host address '" + addr_ + "' - " +
                               ErrorDescWithCode(code));
      ParseDotted(addresses.front(), address);
    }
    sinAddr_ = address;
    resolvedAddr_ = true;
  }
}

void TWSocket::Connect() {
  if (fd_ >= 0 && state_ != wsClosed) throw ESocketException("Connect: Socket already in use");
  if (port_.empty()) throw ESocketException("Connect: No Port Specified");
  if (addr_.empty()) throw ESocketException("Connect: No IP Address Specified");
  if (proto_.empty()) throw ESocketException("Connect: No Protocol Specified");
  ResolveForConnect();

  // Data queued for an earlier connection is dropped, and the flags start again.
  sendBuffer_.Clear();
  ResetConnectionFlags();
  lastError_ = 0;
  int fd = ::socket(AF_INET, sockType_ | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol_);
  if (fd < 0) {
    SocketError("Connect (socket)", WinsockErrorFromErrno(errno));
    return;
  }
  fd_ = fd;
  // Each handle gets a new serial; posted readiness carries it, so events for an earlier handle on
  // the same fd number are dropped.
  ++handleSerial_;
  // A failure below gives the handle back before it is reported, so the socket can be connected again.
  auto fail = [this](const char* operation, int code) {
    Loop().Unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
    state_ = wsClosed;
    SocketError(operation, code);
  };
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0)
    return fail("getsockopt(SO_SNDBUF)", WinsockErrorFromErrno(errno));
  len = sizeof size;
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0)
    return fail("getsockopt(SO_RCVBUF)", WinsockErrorFromErrno(errno));

  ChangeState(wsOpened);
  // An OnChangeState listener that closed or moved the socket ends the connect.
  if (state_ != wsOpened) return fail("Connect (Invalid operation in OnChangeState)", 10022);

  if (protocol_ == IPPROTO_TCP) {
    int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      return fail("setsockopt(SO_REUSEADDR)", WinsockErrorFromErrno(errno));
    if ((options_ & wsoTcpNoDelay) && setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
      return fail("setsockopt(IPPROTO_TCP, TCP_NODELAY)", WinsockErrorFromErrno(errno));
    // wsLingerNoSet leaves the system's behavior. After ResetDefaults the socket lingers with a
    // timeout of 0.
    if (lingerOnOff_ != wsLingerNoSet) {
      linger lg{lingerOnOff_ == wsLingerOn ? 1 : 0, lingerTimeout_};
      if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        return fail("setsockopt(SO_LINGER)", WinsockErrorFromErrno(errno));
    }
    // A bind happens only when the local port or address differs from the defaults. A local
    // address that is not dotted text binds to any address.
    if (localPort_ != "0" || localAddr_ != "0.0.0.0") {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      std::uint32_t address = 0;
      ParseDotted(localAddr_, address);
      local.sin_addr.s_addr = address;
      local.sin_port = htons(static_cast<std::uint16_t>(std::atoi(localPort_.c_str())));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail("Bind", WinsockErrorFromErrno(errno));
      ChangeState(wsBound);
    }
  }

  try {
    // Completion of a non-blocking connect shows as writability, so only EPOLLOUT is wanted at
    // first.
    Loop().Watch(fd_, DispatcherId(), readinessCode_, EPOLLOUT);
    armed_ = EPOLLOUT;
  } catch (const std::exception&) {
    return fail("WSAAsyncSelect", WinsockErrorFromErrno(errno));
  }

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = sinAddr_;
  remote.sin_port = sinPort_;
  // Even an immediate success enters wsConnecting; the connection is announced from the readiness
  // event.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 || errno == EINPROGRESS ||
      errno == EAGAIN) {
    ChangeState(wsConnecting);
    return;
  }
  int code = WinsockErrorFromErrno(errno);
  fail("Connect", code);
}

// ---- readiness ----

bool TWSocket::HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) {
  // The fd reported here is compared with fd_ in OnReadiness, so an event for a closed handle does
  // nothing.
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
  if (code == lookupCode_) {
    OnLookupEvent(wParam);
    return true;
  }
  return TEventControl::HandleEvent(code, wParam, lParam);
}

// The bits go in the low 16 bits and the error above them: FD_WRITE with error 0 posts plain
// FD_WRITE.
void TWSocket::PostReadiness(int bits, int err) {
  PostEvent(*this, postedReadinessCode_, static_cast<std::intptr_t>(handleSerial_),
            static_cast<std::intptr_t>(bits) | (static_cast<std::intptr_t>(err) << 16));
}

void TWSocket::OnReadiness(int fd, std::uint32_t epollEvents, int bits, int err) {
  if (fd < 0 || fd != fd_) return;  // an event of an earlier handle
  int closeErr = err;
  if (epollEvents != 0) {
    int soError = 0;
    // SO_ERROR is read only on an error or hangup; otherwise it counts as 0.
    if (epollEvents & (EPOLLERR | EPOLLHUP)) {
      socklen_t len = sizeof soError;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len);
    }
    if (state_ == wsConnecting || state_ == wsOpened || state_ == wsBound) {
      if (epollEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        // A hangup or error without writability and without an SO_ERROR still means the connect
        // failed, and counts as refused.
        if (soError == 0 && !(epollEvents & EPOLLOUT)) soError = ECONNREFUSED;
        bits |= FD_CONNECT;
        err = WinsockErrorFromErrno(soError);
      }
    } else {
      if (epollEvents & EPOLLIN) bits |= FD_READ;
      if (epollEvents & EPOLLOUT) bits |= FD_WRITE;
      // The close is reported once per connection; later hangups add no FD_CLOSE.
      if ((epollEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !closeSeen_) {
        bits |= FD_CLOSE;
        closeErr = WinsockErrorFromErrno(soError);
      }
    }
  }
  // Each step checks fd_ again, since an earlier handler may have closed or reconnected the
  // socket.
  if ((bits & FD_CONNECT) && fd == fd_) Do_FD_CONNECT(err);
  if ((bits & FD_READ) && fd == fd_) Do_FD_READ(0);
  if ((bits & FD_WRITE) && fd == fd_) Do_FD_WRITE(0);
  if ((bits & FD_CLOSE) && fd == fd_) Do_FD_CLOSE(closeErr);
  // Readiness is one-shot, so interest is armed again after each event.
  if (fd == fd_) UpdateInterest();
}

bool TWSocket::WantWrite() { return !sendBuffer_.Empty(); }

// Only a connected or connecting socket is armed. Any other state arms nothing, and an unchanged
// mask makes no call. A failed Arm leaves armed_ unchanged, so the next call tries again.
void TWSocket::UpdateInterest() {
  if (fd_ < 0) return;
  std::uint32_t events = 0;
  if (state_ == wsConnected) {
    if (!closeSeen_) events |= EPOLLRDHUP | (WantRead() ? EPOLLIN : 0u);
    if (WantWrite()) events |= EPOLLOUT;
  } else if (state_ == wsConnecting) {
    events = EPOLLOUT;
  }
  if (events == armed_) return;  // already armed as wanted
  if (Loop().Arm(fd_, events)) armed_ = events;
}

void TWSocket::Do_FD_CONNECT(int err) {
  connectEventSeen_ = true;
  if (state_ == wsConnected) return;
  ChangeState(wsConnected);
  TriggerSessionConnected(err);
  // A failed connect is still announced as connected, with the error, and then closed unless the
  // handler closed it already.
  if (err != 0 && state_ != wsClosed) Close();
}

void TWSocket::Do_FD_READ(int err) {
  // Data that arrives before any connect event counts as the connection being made.
  if (!connectEventSeen_ && state_ != wsConnected) {
    connectEventSeen_ = true;
    ChangeState(wsConnected);
    TriggerSessionConnected(err);
  }
  ReceiveLoop(err, false);
}

void TWSocket::ReceiveLoop(int err, bool ignoreNoReceiveLoop) {
  // readEnabled_ starts false; the handler's recv sets it again, re-arming read readiness.
  readEnabled_ = false;  // a recv (by the handler or the discard below) enables read readiness again
  for (;;) {
    lastError_ = 0;
    std::uint64_t before = readCount_;
    if (OnDataAvailable) {
      try {
        TriggerDataAvailable(err);
      } catch (...) {
        // The handler's exception is swallowed here and does not reach the event loop.
        break;  // an error of the handler ends the loop and is discarded
      }
    } else {
      // Without a handler the data is read and thrown away, so readiness does not repeat forever.
      char discard[4096];
      RawReceive(discard, sizeof discard);
    }
    if (fd_ < 0) break;
    if ((options_ & wsoNoReceiveLoop) && !ignoreNoReceiveLoop) break;
    // A receive error ends the loop; the value -1 ends it too and is cleared.
    if (lastError_ != 0) {
      if (lastError_ == -1) lastError_ = 0;
      break;
    }
    if (BytesWaiting() <= 0) break;
    // A handler that read nothing would be offered the same bytes forever; its next Receive re-arms.
    if (readCount_ == before) break;
  }
}

void TWSocket::Do_FD_WRITE(int err) {
  TryToSend();
  if (fd_ >= 0 && sendBuffer_.Empty()) TriggerDataSent(err);
}

void TWSocket::Do_FD_CLOSE(int err) {
  // A hangup while connecting is handled as a failed connect instead. Bytes still waiting are
  // delivered first, with the no-receive-loop option ignored, so nothing is lost before the close.
  if (state_ == wsConnecting || fd_ < 0) return;
  closeSeen_ = true;
  if (BytesWaiting() > 0) ReceiveLoop(0, true);
  if (fd_ < 0) return;
  if (!closeInvoked_) {
    closeInvoked_ = true;
    TriggerSessionClosed(err);
  }
  if (state_ != wsClosed) Close();
}

// ---- receive ----

int TWSocket::RawReceive(void* buffer, int size) {
  if (fd_ < 0) {
    lastError_ = 10057;
    return -1;
  }
  bool wasEnabled = readEnabled_;
  readEnabled_ = true;
  // A negative size reads zero bytes.
  ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(std::max(size, 0)), 0);
  if (n < 0) {
    lastError_ = WinsockErrorFromErrno(errno);
    n = -1;
  } else {
    readCount_ += static_cast<std::uint64_t>(n);
    // A zero read with room to read means end of stream, so read readiness is no longer wanted.
    if (n == 0 && size > 0) readEnabled_ = false;  // end of stream: nothing more to wait for
  }
  // Interest is re-armed only on the change from disabled to enabled, that is, the first recv
  // after ReceiveLoop began.
  if (!wasEnabled && readEnabled_) UpdateInterest();
  return static_cast<int>(n);
}

int TWSocket::Receive(void* buffer, int size) { return RawReceive(buffer, size); }

int TWSocket::BytesWaiting() {
  if (fd_ < 0) return 0;
  int count = 0;
  // -1, with lastError_ set, tells an ioctl failure apart from no bytes.
  if (ioctl(fd_, FIONREAD, &count) != 0) {
    lastError_ = WinsockErrorFromErrno(errno);
    return -1;
  }
  return count;
}

// ---- send ----

int TWSocket::RawSend(const void* data, int size) {
  ssize_t n = ::send(fd_, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0) {
    // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of a signal. After our own ShutDown,
    // EPIPE becomes 10058.
    int code = errno == EPIPE && sendShutDown_ ? 10058 : WinsockErrorFromErrno(errno);
    lastError_ = code;
    return -1;
  }
  return static_cast<int>(n);
}

int TWSocket::SendBuffered() {
  // The buffer's lock is held for the whole call except while OnSendData runs, so the handler may
  // queue more data.
  std::unique_lock<TBufferHandler> guard(sendBuffer_);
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
      // 10035 is not an error to the caller: the rest waits for writability.
      return lastError_ == 10035 ? 0 : lastError_;
    }
    if (sent == 0) return 0;
    sendBuffer_.RemoveBytes(static_cast<std::size_t>(sent));
    writeCount_ += static_cast<std::uint64_t>(sent);
    if (OnSendData) {
      guard.unlock();
      OnSendData(*this, static_cast<int>(sent));
      guard.lock();
      if (fd_ < 0) return 0;
    }
    // A short write ends the loop. For example, 9000 bytes gathered and 5000 sent leaves 4000
    // queued, and the call answers 0.
    if (static_cast<std::size_t>(sent) < total) return 0;
  }
}

void TWSocket::TryToSend() {
  if (fd_ < 0 || sendBuffer_.Empty()) {
    allSent_ = true;
    return;
  }
  int code = SendBuffered();
  if (code != 0) {
    // closeInvoked_ is set first, so Close reports nothing and the report that follows carries the
    // real code.
    if (ConnectionGone(code)) {
      closeInvoked_ = true;
      Close();
      TriggerSessionClosed(code);
    } else {
      SocketError("TryToSend failed", code);
    }
    return;
  }
  if (sendBuffer_.Empty())
    allSent_ = true;
  else
    UpdateInterest();
}

void TWSocket::PutDataInSendBuffer(const void* data, int n) {
  if (n <= 0) return;
  std::lock_guard<TBufferHandler> guard(sendBuffer_);
  sendBuffer_.Write(data, static_cast<std::size_t>(n));
  allSent_ = false;
}

int TWSocket::Send(const void* data, int n) {
  // Sending is refused until the socket is connected.
  if (state_ != wsConnected && state_ != wsSocksConnected) {
    SocketError("Send", 10057);
    return -1;
  }
  allSent_ = false;
  if (n > 0) PutDataInSendBuffer(data, n);
  // inSend_ is cleared on every exit, exceptions included.
  inSend_ = true;
  try {
    TryToSend();
  } catch (...) {
    inSend_ = false;
    throw;
  }
  inSend_ = false;
  // When all went out, OnDataSent is delivered from the loop through posted FD_WRITE, never from
  // inside Send.
  if (allSent_ && fd_ >= 0) PostReadiness(FD_WRITE);  // OnDataSent always comes later, from the loop
  return n > 0 ? n : 0;
}

int TWSocket::SendText(const std::string& text) {
  if (text.empty()) return 0;
  return Send(text.data(), static_cast<int>(text.size()));
}

// ---- close ----

void TWSocket::InternalClose(bool shutdownSend, int error) {
  // With no handle, only the state and settings are reset.
  if (fd_ < 0) {
    if (state_ != wsClosed) ChangeState(wsClosed);
    ResetDefaults();
    return;
  }
  // SHUT_WR sends our end of stream before the handle closes, unless ShutDown already shut the
  // send side.
  if (shutdownSend && state_ != wsClosed && !sendShutDown_) ::shutdown(fd_, SHUT_WR);
  Loop().Unwatch(fd_);
  ::close(fd_);  // on Linux the handle is gone whatever close answers
  fd_ = -1;
  ChangeState(wsClosed);
  // The close is reported once per connection, and never while the socket is being destroyed.
  if (!closeInvoked_ && !destroying_) {
    closeInvoked_ = true;
    TriggerSessionClosed(error);
  }
  ResetDefaults();
}

void TWSocket::Close() { InternalClose(true, 0); }

void TWSocket::InternalAbort(int error) {
  CancelDnsLookup();
  sendBuffer_.Clear();
  // A zero linger timeout makes close reset the connection instead of ending it gracefully; queued
  // data is discarded first.
  if (fd_ >= 0 && state_ == wsConnected && protocol_ == IPPROTO_TCP) {
    lingerOnOff_ = wsLingerOff;
    linger lg{0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  InternalClose(false, error);
}

void TWSocket::Abort() { InternalAbort(0); }

void TWSocket::ShutDown(int how) {
  if (fd_ < 0) return;
  ::shutdown(fd_, how);
  // Marks the send side shut, so a later EPIPE from send becomes 10058.
  if (how == SHUT_WR || how == SHUT_RDWR) sendShutDown_ = true;
}

}  // namespace qvn::net
