// Asynchronous TCP client socket: properties, lookups, connecting, errors and closing. See
// tcp_client.h; the traffic of a connection is in tcp_client_io.cpp.
#include "net/tcp_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "net/host_lookup.h"
#include "net/loop.h"
#include "net/resolver.h"

namespace qvn::net {

TTcpClient::TTcpClient(int extraCodes) : TEventTarget(3 + extraCodes), sendBuffer_(TSendBuffer::kDefaultBufSize) {
  readinessCode_ = TakeEventCode();
  postedReadinessCode_ = TakeEventCode();
  lookupCode_ = TakeEventCode();
}

TTcpClient::~TTcpClient() {
  destroying_ = true;
  CancelDnsLookup();
  if (fd_ >= 0) {
    try {
      TTcpClient::InternalClose(true, 0);
    } catch (...) {
    }
  }
}

// ---- properties ----

#define QVN_SET_CLOSED_PROPERTY(Name, member, cache)                                         \
  void TTcpClient::Set##Name(const std::string& value) {                                     \
    if (state_ != wsClosed) throw ESocketException("Cannot change " #Name " if not closed"); \
    member = std::string(qvn::Trim(value));                                                  \
    cache                                                                                    \
  }
// Each setter is refused unless the socket is wsClosed, and it stores the trimmed text, so "  host
// " becomes "host". It also drops that property's cached resolution, so the next Connect resolves
// the new value again.
QVN_SET_CLOSED_PROPERTY(Addr, addr_, resolvedAddr_ = false;)
QVN_SET_CLOSED_PROPERTY(Port, port_, resolvedPort_ = false;)
#undef QVN_SET_CLOSED_PROPERTY

void TTcpClient::ChangeState(TSocketState newState) { state_ = newState; }

// InternalClose calls this after every close, so Addr and Port must be set again before the next
// Connect.
void TTcpClient::ResetDefaults() {
  addr_.clear();
  port_.clear();
  resolvedAddr_ = resolvedPort_ = false;
  ResetConnectionFlags();
}

// The per-connection flags, as they stand before a connection starts.
void TTcpClient::ResetConnectionFlags() {
  allSent_ = true;
  closeInvoked_ = false;
  closeSeen_ = false;
  readEnabled_ = true;
  sendShutDown_ = false;
  connectEventSeen_ = false;
}

// ---- errors and events ----

void TTcpClient::SocketError(const std::string& operation, int code) {
  // LastError is set before anything else, so it holds the code even though this method always
  // ends by raising.
  lastError_ = code;
  std::string text = ErrorReport(code, operation);
  // For 10054 or 10057 with an open handle, the handle is released and OnSessionClosed is raised
  // (at most once) before the exception, so the handler already sees a closed socket.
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
  throw ESocketException(text);
}

// Each trigger narrows the code to 16 bits for the event signature; codes such as 10054 fit.
void TTcpClient::TriggerDataAvailable(int err) {
  if (OnDataAvailable) OnDataAvailable(*this, static_cast<std::uint16_t>(err));
}
void TTcpClient::TriggerSessionClosed(int err) {
  if (OnSessionClosed) OnSessionClosed(*this, static_cast<std::uint16_t>(err));
}
void TTcpClient::TriggerDataSent(int err) {
  if (OnDataSent) OnDataSent(*this, static_cast<std::uint16_t>(err));
}
void TTcpClient::TriggerSessionConnected(int err) {
  if (OnSessionConnected) OnSessionConnected(*this, static_cast<std::uint16_t>(err));
}

// ---- name lookup ----

void TTcpClient::DnsLookup(const std::string& host) {
  // An empty or blank host is rejected before any earlier lookup is cancelled or earlier results
  // are cleared.
  std::string name(qvn::Trim(host));
  if (name.empty()) throw ESocketException("DNS lookup: invalid host name.");
  // Cancelling drops the current job, so its late completion no longer matches and is ignored in
  // OnLookupEvent.
  CancelDnsLookup();
  lookupResult_.clear();
  lookupResultList_.clear();
  std::optional<std::uint32_t> address = ParseDottedIPv4(name);
  if (address && *address != INADDR_NONE) {
    lookupResult_ = FormatIPv4(*address);
    lookupResultList_.push_back(lookupResult_);
    if (OnDnsLookupDone) OnDnsLookupDone(*this, 0);
    return;
  }
  try {
    // The serial passed here comes back with the completion event, where OnLookupEvent compares it
    // with the current job's serial.
    lookup_ = THostLookupJob::Start(name, *this, lookupCode_, ++lookupSerial_);
  } catch (const std::system_error& e) {
    // A system_error while starting the job is turned into a socket exception carrying the
    // errno-mapped code.
    int code = WinsockErrorFromErrno(e.code().value());
    throw ESocketException(name + ": can't start DNS lookup - " + ErrorDescWithCode(code));
  }
}

void TTcpClient::CancelDnsLookup() {
  // Moving the job out first clears lookup_, so a completion already queued finds no job and is
  // dropped.
  if (!lookup_) return;
  std::shared_ptr<THostLookupJob> job = std::move(lookup_);  // outlives the job's lock taken below
  job->Cancel();
}

void TTcpClient::OnLookupEvent(std::intptr_t serial) {
  if (!lookup_ || lookup_->Serial() != static_cast<std::uint64_t>(serial)) return;  // cancelled meanwhile
  // TakeResult fills LookupResultList and returns the error code that OnDnsLookupDone receives.
  int error = lookup_->TakeResult(lookupResultList_);
  // The job is released before the event, so the handler may start another lookup.
  lookup_.reset();
  // LookupResult is the first address in the list, or empty when the lookup failed.
  lookupResult_ = lookupResultList_.empty() ? std::string() : lookupResultList_.front();
  if (OnDnsLookupDone) OnDnsLookupDone(*this, static_cast<std::uint16_t>(error));
}

// ---- connect ----

void TTcpClient::ResolveForConnect() {
  // Port and address are resolved once and cached until a setter clears the cache. After a failure
  // the flag stays false, so the next Connect tries again.
  try {
    if (!resolvedPort_) {
      sinPort_ = ResolvePort(port_);
      resolvedPort_ = true;
    }
    if (!resolvedAddr_) {
      remote_ = ResolveHost(addr_);
      resolvedAddr_ = true;
    }
  } catch (const ESocketException& e) {
    // A resolution error is raised again with "connect: " in front of its message.
    throw ESocketException(std::string("connect: ") + e.what());
  }
}

void TTcpClient::Connect() {
  // Connect is allowed only with no handle or in wsClosed; a second Connect on a live socket
  // raises.
  if (fd_ >= 0 && state_ != wsClosed) throw ESocketException("Connect: Socket already in use");
  if (port_.empty()) throw ESocketException("Connect: No Port Specified");
  if (addr_.empty()) throw ESocketException("Connect: No IP Address Specified");
  ResolveForConnect();

  // Bytes queued before Connect are dropped, along with the flags left by a previous connection.
  sendBuffer_.Clear();
  ResetConnectionFlags();
  lastError_ = 0;
  int fd = ::socket(remote_.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    // Socket creation failed: fd_ is still -1, and SocketError raises.
    SocketError("Connect (socket)", WinsockErrorFromErrno(errno));
    return;
  }
  fd_ = fd;
  // A new serial per handle lets HandleEvent ignore readiness posted for an earlier handle, even
  // one with the same fd number.
  ++handleSerial_;
  // A failure below gives the handle back before it is reported, so the socket can be connected again.
  auto fail = [this](const char* operation, int code) {
    Loop().Unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
    // State is set directly to wsClosed before the error is raised, so no OnSessionClosed is
    // raised for a connect that never started.
    state_ = wsClosed;
    SocketError(operation, code);
  };
  ChangeState(wsOpened);

  // The socket is never bound, so only the options its connection uses are set (no address reuse).
  int on = 1;
  // TCP_NODELAY is applied only after SetTcpNoDelay(true).
  if (tcpNoDelay_ && setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return fail("setsockopt(IPPROTO_TCP, TCP_NODELAY)", WinsockErrorFromErrno(errno));
  // Lingering on with no time: the close never waits for the peer (a graceful Close has shut the
  // sending side down first).
  linger lg{1, 0};
  if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    return fail("setsockopt(SO_LINGER)", WinsockErrorFromErrno(errno));

  try {
    // A non-blocking connect completes as writability, so only EPOLLOUT is watched. armed_ records
    // it, so UpdateInterest does not arm the same set again.
    Loop().Watch(fd_, DispatcherId(), readinessCode_, EPOLLOUT);
    armed_ = EPOLLOUT;
  } catch (const std::exception&) {
    return fail("WSAAsyncSelect", WinsockErrorFromErrno(errno));
  }

  // The cached address is copied, so the port goes into the copy's family-specific field and
  // remote_ stays as resolved.
  TSocketAddress remote = remote_;
  if (remote.Family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&remote.storage)->sin6_port = sinPort_;
  else
    reinterpret_cast<sockaddr_in*>(&remote.storage)->sin_port = sinPort_;
  // Immediate success and a connect still in progress both go to wsConnecting. The outcome is
  // always reported later, as FD_CONNECT from OnReadiness.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote.storage), remote.length) == 0 || errno == EINPROGRESS ||
      errno == EAGAIN) {
    ChangeState(wsConnecting);
    return;
  }
  // Any other connect error releases the handle and raises.
  int code = WinsockErrorFromErrno(errno);
  fail("Connect", code);
}

// ---- close ----

void TTcpClient::InternalClose(bool shutdownSend, int error) {
  // Without a handle, only the state and the properties are reset, and no OnSessionClosed is
  // raised.
  if (fd_ < 0) {
    if (state_ != wsClosed) ChangeState(wsClosed);
    ResetDefaults();
    return;
  }
  // The sending side is shut down at most once; it is skipped after ShutDown(SHUT_WR or SHUT_RDWR)
  // or once closed.
  if (shutdownSend && state_ != wsClosed && !sendShutDown_) ::shutdown(fd_, SHUT_WR);
  // Unwatching before close drops this fd's queued readiness before the number can be reused.
  Loop().Unwatch(fd_);
  ::close(fd_);  // on Linux the handle is gone whatever close answers
  fd_ = -1;
  ChangeState(wsClosed);
  // closeInvoked_ keeps OnSessionClosed to one call per connection; ResetDefaults below clears it
  // for the next connection.
  if (!closeInvoked_ && !destroying_) {
    closeInvoked_ = true;
    TriggerSessionClosed(error);
  }
  ResetDefaults();
}

// Close is graceful: the sending side is shut down first, and OnSessionClosed gets 0.
void TTcpClient::Close() { InternalClose(true, 0); }

// Unlike Close, Abort does not shut down the sending side, and any pending lookup and unsent bytes
// are dropped first.
void TTcpClient::InternalAbort(int error) {
  CancelDnsLookup();
  sendBuffer_.Clear();
  if (fd_ >= 0 && state_ == wsConnected) {
    linger lg{0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  InternalClose(false, error);
}

void TTcpClient::Abort() { InternalAbort(0); }

// Without a handle this does nothing. sendShutDown_ stops InternalClose from shutting down again
// and makes a later EPIPE report 10058.
void TTcpClient::ShutDown(int how) {
  if (fd_ < 0) return;
  ::shutdown(fd_, how);
  if (how == SHUT_WR || how == SHUT_RDWR) sendShutDown_ = true;
}

}  // namespace qvn::net
