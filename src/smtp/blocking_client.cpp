/*
 * Runs an SMTP session over a non-blocking socket with time-limited blocking waits. TSmtpSession
 * decides what to send and what to wait for; this client moves the bytes. Lookup resolves the host
 * on a helper thread so the wait can be cut off, and Connect tries each address under one
 * deadline. Next then pumps the session: it flushes the session's output, polls for input until
 * the current wait expires, and passes traffic through a TTlsPipe once the session asks for TLS.
 * TakeEvents turns the session's events into socket actions and queues a Progress for each
 * finished step.
 */
#include "smtp/blocking_client.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/cp1251.h"
#include "base/error.h"
#include "smtp/smtp_text.h"

namespace qvn::smtp {
namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

std::string AddressText(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  // An IPv6 address is bracketed so its colons stay apart from the port's.
  return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// Waits for `events` on `fd` until `deadline`; false when it passed (or poll failed).
bool Wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each round, so restarting after EINTR never stretches the
    // deadline. Less than one millisecond left counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::vector<TBlockingSmtpClient::Address> TBlockingSmtpClient::Lookup(const std::string& host, const std::string& port,
                                                                      std::chrono::seconds limit) {
  struct Job {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    int status = 0;
    std::vector<Address> addresses;
  };
  auto job = std::make_shared<Job>();
  // The helper holds the job: a lookup that outlives the limit ends by itself.
  std::thread([job, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    std::lock_guard<std::mutex> guard(job->lock);
    job->status = status;
    for (addrinfo* a = result; status == 0 && a; a = a->ai_next) {
      Address address{};
      std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
      address.length = a->ai_addrlen;
      address.text = AddressText(address.address, address.length);
      job->addresses.push_back(address);
    }
    if (result) freeaddrinfo(result);
    job->done = true;
    job->done_cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> guard(job->lock);
  // On timeout the thread keeps running; it later fills a job that only it still holds.
  if (!job->done_cv.wait_for(guard, limit, [&] { return job->done; }))
    throw Error("no answer from the name service within " + Seconds(limit));
  if (job->status != 0) throw Error(Cp1251ToUtf8(host) + ": " + gai_strerror(job->status));
  if (job->addresses.empty()) throw Error(Cp1251ToUtf8(host) + " has no address");
  return job->addresses;
}

TBlockingSmtpClient::TBlockingSmtpClient(TSmtpSession::Settings settings, std::chrono::seconds limit,
                                         net::TTlsContext* tls, std::string peerName)
    : session_([&] {
        // All six session timeouts get the same limit in milliseconds; for example, 30 s gives
        // 30000 each.
        const unsigned ms = unsigned(std::chrono::milliseconds(limit).count());
        settings.timeouts = {ms, ms, ms, ms, ms, ms};
        return settings;
      }()),
      limit_(limit),
      tls_(tls),
      peerName_(std::move(peerName)) {}

TBlockingSmtpClient::~TBlockingSmtpClient() { Drop(); }

void TBlockingSmtpClient::Connect(const std::vector<Address>& addresses) {
  // One limit for all the addresses, as a letter's session has.
  const Clock::time_point deadline = Clock::now() + limit_;
  std::string failures;
  for (const Address& a : addresses) {
    int fd = socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Failing to create a socket ends the whole attempt instead of moving on to the next address.
    if (fd < 0) throw Error(std::strerror(errno));
    std::string error;
    // With a non-blocking connect, EINPROGRESS means pending. Once the socket becomes writable,
    // SO_ERROR tells whether the connection succeeded.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0 && errno != EINPROGRESS) {
      error = std::strerror(errno);
    } else if (!Wait(fd, POLLOUT, deadline)) {
      error = "no connection within " + Seconds(limit_);
    } else {
      int soError = 0;
      socklen_t size = sizeof soError;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size);
      if (soError != 0) error = std::strerror(soError);
    }
    if (error.empty()) {
      fd_ = fd;
      peer_ = a.text;
      return;
    }
    close(fd);
    // The thrown error names every address tried, as "addr: reason; addr: reason".
    failures += (failures.empty() ? "" : "; ") + a.text + ": " + error;
  }
  throw Error(failures);
}

void TBlockingSmtpClient::Open() {
  session_.Open();
  // Sends what the session queued and arms the deadline of its first wait.
  TakeEvents();
}

void TBlockingSmtpClient::Quit() {
  session_.Quit();
  TakeEvents();
}

TBlockingSmtpClient::Progress TBlockingSmtpClient::Next() {
  for (;;) {
    TakeEvents();
    if (!pending_.empty()) {
      Progress progress = std::move(pending_.front());
      pending_.pop_front();
      return progress;
    }
    // With no wait armed, nothing the server sends could move the session on, so the loop stops
    // with an error instead of spinning.
    if (session_.CurrentWait().ms == 0) throw Error("the SMTP session waits for nothing");
    if (fd_ < 0 || !Wait(fd_, POLLIN, deadline_)) {
      if (fd_ >= 0 && Clock::now() < deadline_) continue;  // interrupted
      // On a dropped socket or a passed deadline, the session hears of a timeout and decides what
      // comes next.
      session_.TimedOut();
      continue;
    }
    Receive();
  }
}

void TBlockingSmtpClient::TakeEvents() {
  Flush();
  for (TSmtpSession::Event& e : session_.TakeEvents()) {
    using Kind = TSmtpSession::EventKind;
    switch (e.kind) {
      case Kind::kReply:
        replyLines_.push_back(e.text);
        // Lines of a multi-line reply gather until one has no continuation. lastReply_ then holds
        // the whole reply, and replyLines_ starts again empty.
        if (!ParseReplyCode(e.text).continuation) lastReply_ = std::exchange(replyLines_, {});
        break;
      case Kind::kStartTls:
        BeginTls();
        break;
      case Kind::kClose:
        // Over TLS the server may close only after the client's close_notify; the close is awaited.
        if (pipe_ && !handshaking_) {
          pipe_->SendCloseNotify();
          Flush();
        } else {
          Drop();
        }
        break;
      case Kind::kAbort:
        Drop();
        break;
      case Kind::kStepDone:
        pending_.push_back({false, e.text, 0, session_.ErrorMessage(), lastReply_});
        break;
      case Kind::kDone:
        pending_.push_back({true, "", e.code, e.text, lastReply_});
        break;
      default:
        break;
    }
  }
  // The deadline is re-armed only when the session starts a new wait (a new serial), so events
  // during one wait never extend it.
  if (session_.CurrentWait().serial != waitSerial_) {
    waitSerial_ = session_.CurrentWait().serial;
    deadline_ = Clock::now() + std::chrono::milliseconds(session_.CurrentWait().ms);
  }
}

void TBlockingSmtpClient::Flush() {
  std::string out = session_.TakeOutput();
  if (fd_ < 0) return;
  if (pipe_ && !out.empty()) {
    std::size_t done = 0;
    while (done < out.size() && pipe_) {
      // OutputFull means the pipe is holding records not yet sent. The nested Flush writes them to
      // the socket, and the loop then retries the rest of the plain text.
      net::TTlsPipe::Result r = pipe_->WritePlain(out.data() + done, int(out.size() - done));
      if (r.status == net::TTlsPipe::Status::Ok) {
        done += std::size_t(r.bytes);
      } else if (r.status != net::TTlsPipe::Status::OutputFull) {
        Drop();
        session_.Closed();
        return;
      }
      Flush();  // the records made so far
    }
    return;
  }
  if (pipe_) {
    char buffer[4096];
    while (int n = pipe_->TakeNetworkOutput(buffer, sizeof buffer)) WriteAll(buffer, std::size_t(n));
    if (pipe_ && pipe_->ShutdownState() == net::TTlsShutdown::CloseNotifySent) pipe_->FinishShutdown();
    return;
  }
  WriteAll(out.data(), out.size());
}

void TBlockingSmtpClient::WriteAll(const char* data, std::size_t n) {
  // One deadline covers this call only; each later call starts a fresh limit.
  const Clock::time_point deadline = Clock::now() + limit_;
  std::size_t sent = 0;
  while (sent < n && fd_ >= 0) {
    ssize_t k = ::send(fd_, data + sent, n - sent, MSG_NOSIGNAL);
    if (k > 0) {
      sent += std::size_t(k);
    } else if ((k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !Wait(fd_, POLLOUT, deadline)) {
      Drop();  // lost, or the server takes nothing: the session hears of a close
      session_.Closed();
    }
  }
}

void TBlockingSmtpClient::Receive() {
  char buffer[4096];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  // Nothing was read; Next simply polls again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    Drop();
    // A close during the handshake is reported as a failed TLS step rather than as a plain close.
    if (handshaking_) {
      handshaking_ = false;
      return session_.TlsDone(false, "SSL Handshake failed");
    }
    return session_.Closed();
  }
  if (!pipe_) return session_.Received(std::string_view(buffer, std::size_t(n)));
  std::size_t fed = 0;
  while (pipe_ && fd_ >= 0 && fed < std::size_t(n)) {
    const int taken = pipe_->FeedNetwork(buffer + fed, int(std::size_t(n) - fed));
    fed += std::size_t(taken);
    // Advancing between feeds drains decrypted data, which makes room for the rest of the buffer.
    AdvanceTls();
    // The pipe read records as they came and still takes nothing: it cannot be made to move.
    if (taken == 0 && pipe_ && pipe_->NetworkRoom() == 0) {
      Drop();
      session_.Closed();
    }
  }
}

void TBlockingSmtpClient::BeginTls() {
  handshaking_ = true;
  try {
    // The TLS context is made on first use and kept in tls_.
    if (!tls_->Context()) tls_->PrepareContext();
    pipe_ = std::make_unique<net::TTlsPipe>(tls_->Context());
    pipe_->SetPeerName(peerName_);
    pipe_->DeferVerification();
    pipe_->StartHandshake();
  } catch (const std::exception& e) {
    // A context that cannot be made (an unreadable CA file, say) fails the TLS step with its reason.
    handshaking_ = false;
    pipe_.reset();
    return session_.TlsDone(false, e.what());
  }
  // Sends the records that StartHandshake produced.
  Flush();
}

void TBlockingSmtpClient::AdvanceTls() {
  if (!pipe_->Advance()) {
    // OpenSSL's reason tells the operator what went wrong ("wrong version number": no TLS there).
    const std::string reason = pipe_->FailureReason();
    Drop();
    if (handshaking_) {
      handshaking_ = false;
      return session_.TlsDone(false, reason.empty() ? "SSL Handshake failed" : "SSL Handshake failed: " + reason);
    }
    return session_.Closed();
  }
  Flush();
  if (handshaking_) {
    // The handshake is not complete yet; more records are needed first.
    if (!pipe_ || !pipe_->TakeHandshakeCompletion()) return;
    handshaking_ = false;
    int total = 0;
    // CipherBits returns the secret bits and writes the algorithm's total into total.
    const int bits = pipe_->CipherBits(total);
    session_.TlsDone(true, "Secure connection with " + pipe_->Version() + ", cipher " + pipe_->CipherName() + ", " +
                               std::to_string(bits) + " secret bits (" + std::to_string(total) + " total)");
    // Whatever the session queued in answer to TlsDone goes out before the decrypted data below is
    // handed to it.
    TakeEvents();
  }
  char plain[4096];
  // Decrypted data may arrive together with the handshake's last records, so the pipe is drained
  // until it reports something other than Ok.
  while (pipe_) {
    net::TTlsPipe::Result r = pipe_->ReadPlain(plain, sizeof plain);
    if (r.status != net::TTlsPipe::Status::Ok) break;
    session_.Received(std::string_view(plain, std::size_t(r.bytes)));
  }
  if (pipe_ && pipe_->HandshakeState() == net::TTlsPipe::Handshake::PeerClosed) {
    Drop();
    session_.Closed();
  }
}

// Only the socket is closed. pipe_ stays, so TlsVersion, TlsCipher, PeerCertificate and
// VerifyFailure still answer after the connection ends.
void TBlockingSmtpClient::Drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string TBlockingSmtpClient::TlsVersion() const { return pipe_ ? pipe_->Version() : ""; }

std::string TBlockingSmtpClient::TlsCipher() const { return pipe_ ? pipe_->CipherName() : ""; }

X509* TBlockingSmtpClient::PeerCertificate() const { return pipe_ ? pipe_->PeerCertificate() : nullptr; }

std::string TBlockingSmtpClient::VerifyFailure() const { return pipe_ ? pipe_->VerifyFailure() : ""; }

}  // namespace qvn::smtp
