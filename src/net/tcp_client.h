// Asynchronous TCP client socket (IPv4 or IPv6): name lookup, connect, receive, buffered send and close, each
// completing through events delivered on the owning thread's loop. Owner: the creating thread;
// operations may be started from another thread while the owner is not running it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/event_target.h"
#include "net/resolver.h"
#include "net/send_buffer.h"
#include "net/socket_errors.h"

namespace qvn::net {

class THostLookupJob;

enum TSocketState { wsOpened, wsConnecting, wsConnected, wsClosed };

// Readiness bits of a readiness event (Windows Sockets numbering).
enum : int { FD_READ = 0x01, FD_WRITE = 0x02, FD_CONNECT = 0x10, FD_CLOSE = 0x20 };

class TTcpClient : public TEventTarget {
 public:
  using TErrEvent = std::function<void(TTcpClient& sender, std::uint16_t errCode)>;

  // `extraCodes`: event codes a derived class needs on top of the socket's own.
  explicit TTcpClient(int extraCodes = 0);
  ~TTcpClient() override;

  // Connection properties, trimmed when set; setting one while not wsClosed raises
  // "Cannot change Addr if not closed" (and likewise Port).
  const std::string& Addr() const { return addr_; }
  void SetAddr(const std::string& value);
  const std::string& Port() const { return port_; }
  void SetPort(const std::string& value);

  TSocketState State() const { return state_; }
  int LastError() const { return lastError_; }
  // TCP_NODELAY on the connections made from now on.
  void SetTcpNoDelay(bool on) { tcpNoDelay_ = on; }
  const std::string& LookupResult() const { return lookupResult_; }
  const std::vector<std::string>& LookupResultList() const { return lookupResultList_; }
  bool AllSent() const { return allSent_; }
  std::uint64_t ReadCount() const { return readCount_; }
  std::uint64_t WriteCount() const { return writeCount_; }

  // Events; each called only when assigned.
  TErrEvent OnDnsLookupDone, OnSessionConnected, OnDataAvailable, OnDataSent, OnSessionClosed;

  // Resolves `host` into LookupResult / LookupResultList (numeric texts of IPv4 and IPv6 addresses, in
  // the resolver's order), then OnDnsLookupDone. A dotted IPv4 text
  // completes before the call returns; a name is looked up on a helper thread and completes later from
  // the loop (11001 when it does not resolve). Cancels a lookup in progress. Raises
  // "DNS lookup: invalid host name." for an empty host.
  void DnsLookup(const std::string& host);
  void CancelDnsLookup();
  // Starts a non-blocking connect to Addr:Port (Addr an IPv4 or IPv6 address, or a name); misuse and
  // resolution errors are raised here, the outcome comes through OnSessionConnected. The socket is
  // not bound: the system picks the local address and port.
  void Connect();
  // Reads up to `size` bytes: the count, 0 when the peer has closed, or -1 with LastError (10035 when
  // nothing waits).
  virtual int Receive(void* buffer, int size);
  // Queues `n` bytes and starts sending them; OnDataSent follows from the loop once all has left.
  // Not connected: reports 10057 "Send" (raises).
  int Send(const void* data, int n);
  int SendText(const std::string& text);
  // Queues bytes without sending; they leave with the next Send or write readiness.
  virtual void PutDataInSendBuffer(const void* data, int n);
  // Graceful close; OnSessionClosed(0) unless already given.
  virtual void Close();
  // Immediate close: cancels a lookup, drops unsent data, resets the connection.
  virtual void Abort();
  // Shuts down one direction (SHUT_RD 0, SHUT_WR 1, SHUT_RDWR 2).
  void ShutDown(int how);

 protected:
  bool HandleEvent(int code, std::intptr_t wParam, std::intptr_t lParam) override;
  void AbortComponent() override { Abort(); }

  // Readiness handlers, called in the order connect, read, write, close.
  virtual void Do_FD_CONNECT(int err);
  virtual void Do_FD_READ(int err);
  virtual void Do_FD_WRITE(int err);
  virtual void Do_FD_CLOSE(int err);
  // Hands queued bytes to the OS until it would block; handles the connection-gone codes.
  virtual void TryToSend();
  // The receive loop: OnDataAvailable while bytes wait.
  void ReceiveLoop(int err);
  // recv on the handle; counts bytes read; -1 with LastError on failure.
  int RawReceive(void* buffer, int size);
  // send on the handle; -1 with LastError on failure.
  int RawSend(const void* data, int size);
  // Hands the socket's own buffer to the OS until it would block: 0, or the failing error code.
  int SendBuffered();
  // Bytes waiting in the OS, -1 (LastError set) when asking fails.
  int BytesWaiting();
  // Closes the handle: with `shutdownSend` the sending direction is shut down first.
  virtual void InternalClose(bool shutdownSend, int error);
  void InternalAbort(int error);
  // Error report (see ErrorReport): sets LastError, for 10054/10057 closes at once, then raises
  // ESocketException.
  void SocketError(const std::string& operation, int code);
  void ChangeState(TSocketState newState);
  // Posts a readiness event with `bits` to this socket.
  void PostReadiness(int bits, int err = 0);
  // Re-arms the OS readiness notification for the current state.
  void UpdateInterest();
  // Whether the socket still needs write readiness (its own buffer holds bytes).
  virtual bool WantWrite();
  // Whether read readiness is wanted (after a recv, and not at the end of the stream).
  virtual bool WantRead() { return readEnabled_; }
  void TriggerDataAvailable(int err);
  void TriggerSessionClosed(int err);
  void TriggerDataSent(int err);
  void TriggerSessionConnected(int err);

  TSendBuffer sendBuffer_;
  bool allSent_ = true;
  bool closeInvoked_ = false;
  bool destroying_ = false;
  bool inSend_ = false;  // inside Send: OnDataSent must wait for the loop
  bool readEnabled_ = true;
  bool closeSeen_ = false;
  bool sendShutDown_ = false;
  int fd_ = -1;
  std::uint32_t armed_ = 0;         // readiness last armed, 0 once reported
  std::uint64_t handleSerial_ = 0;  // counts handles, so posted events of an earlier one are told apart
  int lastError_ = 0;
  TSocketState state_ = wsClosed;
  std::uint64_t readCount_ = 0;
  std::uint64_t writeCount_ = 0;

 private:
  void ResolveForConnect();
  void ResetDefaults();
  void ResetConnectionFlags();
  void OnLookupEvent(std::intptr_t jobId);
  void OnReadiness(int fd, std::uint32_t epollEvents, int postedBits, int postedErr);

  std::string addr_, port_;
  bool tcpNoDelay_ = false;
  std::string lookupResult_;
  std::vector<std::string> lookupResultList_;
  std::shared_ptr<THostLookupJob> lookup_;
  std::uint64_t lookupSerial_ = 0;
  // Cached resolution of Addr/Port, dropped when one of them changes.
  bool resolvedAddr_ = false, resolvedPort_ = false;
  TSocketAddress remote_;
  std::uint16_t sinPort_ = 0;
  bool connectEventSeen_ = false;

  int readinessCode_ = 0, postedReadinessCode_ = 0, lookupCode_ = 0;
};

}  // namespace qvn::net
