// A datagram socket standing in for systemd's notification socket: a test binds it at a path, starts
// the daemon with NOTIFY_SOCKET set to that path, and reads what the daemon told systemd.
#pragma once

#include <string>
#include <vector>

namespace qvn::test {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Every message received so far, in order.
  std::vector<std::string> Received();

 private:
  int fd_;
  std::vector<std::string> messages_;
};

}  // namespace qvn::test
