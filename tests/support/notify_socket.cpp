/*
 * Binds a Unix datagram socket at a path and collects every datagram sent to it.
 */
#include "support/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvn::test {

NotifySocket::NotifySocket(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // A path longer than sun_path is cut short, leaving room for the final zero byte.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

NotifySocket::~NotifySocket() { close(fd_); }

std::vector<std::string> NotifySocket::Received() {
  char buf[4096];
  // Drains every queued datagram without blocking and appends it, so each call returns the whole
  // history, not only new messages.
  for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) messages_.emplace_back(buf, size_t(n));
  return messages_;
}

}  // namespace qvn::test
