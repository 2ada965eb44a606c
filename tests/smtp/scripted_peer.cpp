/*
 * Runs a one-connection scripted server on a background thread. The constructor opens the loopback
 * listener and starts Run, which waits for a client, plays each step in order and then keeps
 * reading until the client closes. ReadMore is the only reader: it appends each chunk both to the
 * step's pending buffer and, under the lock, to received_. It marks clientClosed_ on end of stream
 * or error. Received and the destructor join the thread, so they return only after Run has
 * finished and received_ is complete.
 */
#include "scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/free_port.h"

namespace qvn::smtp::test {
namespace {
// Bound on every poll, for the client and for each read, so a silent client ends the thread after
// 30 s instead of hanging the test that joins it.
constexpr int kReadLimitMs = 30000;
}

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  listenFd_ = qvn::test::ListenOnLoopback(port_, 4);
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

std::string ScriptedPeer::Received() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

bool ScriptedPeer::ReadMore(int fd, std::string& pending) {
  pollfd p{fd, POLLIN, 0};
  // A timeout returns false without setting clientClosed_, so ClientClosed tells a real close
  // apart from silence.
  if (poll(&p, 1, kReadLimitMs) <= 0) return false;
  char buffer[8192];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    clientClosed_ = true;
    return false;
  }
  pending.append(buffer, size_t(n));
  std::lock_guard<std::mutex> guard(lock_);
  received_.append(buffer, size_t(n));
  return true;
}

void ScriptedPeer::Run() {
  pollfd p{listenFd_, POLLIN, 0};
  if (poll(&p, 1, kReadLimitMs) <= 0) return;
  int fd = accept(listenFd_, nullptr, nullptr);
  if (fd < 0) return;
  std::string pending;  // bytes read but not yet consumed by a read step
  bool open = true;
  // Once a step has closed the connection or a read failed, the remaining steps are skipped.
  for (const Step& step : script_) {
    if (!open) break;
    switch (step.kind) {
      case Step::kSend:
        send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        break;
      case Step::kReadLine: {
        size_t end;
        // Reads until a whole line is buffered; a close or a 30 s silence ends the script instead.
        while ((end = pending.find("\r\n")) == std::string::npos)
          if (!ReadMore(fd, pending)) break;
        if (end == std::string::npos) {
          open = false;
          break;
        }
        // Only the line and its CR LF are consumed. Bytes after it stay in pending for the next
        // read step, so pipelined commands are still taken one line per step.
        pending.erase(0, end + 2);
        break;
      }
      case Step::kReadData: {
        size_t end;
        // The end-of-data line is CR LF, dot, CR LF; erasing end + 5 removes it together with the
        // message before it.
        while ((end = pending.find("\r\n.\r\n")) == std::string::npos)
          if (!ReadMore(fd, pending)) break;
        if (end == std::string::npos) {
          open = false;
          break;
        }
        pending.erase(0, end + 5);
        break;
      }
      case Step::kReset: {
        // A zero-second linger makes the close below send a TCP reset instead of an orderly end.
        const linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      }
        [[fallthrough]];
      case Step::kClose:
        close(fd);
        fd = -1;
        open = false;
        break;
      case Step::kPause:
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      case Step::kFlood: {
        auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
        // Flood stops at the first short or failed send, as happens once the client has closed, or
        // after the read limit; either way the script ends.
        while (std::chrono::steady_clock::now() < limit &&
               send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) == ssize_t(step.bytes.size())) {
        }
        open = false;
        break;
      }
      case Step::kDrip:
        for (char c : step.bytes) {
          // A failed send means the client is gone, so the remaining bytes are dropped.
          if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
        }
        break;
      case Step::kWaitClose:
        while (ReadMore(fd, pending)) {
        }
        open = false;
        break;
    }
  }
  // fd is -1 here only after a close step; otherwise the peer records everything the client sends
  // until it closes or stays silent for the limit.
  if (fd >= 0) {
    while (ReadMore(fd, pending)) {  // record what follows until the client closes
    }
    close(fd);
  }
}

}  // namespace qvn::smtp::test
