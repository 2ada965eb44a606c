// Host-name lookup: see host_lookup.h.
#include "net/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "net/event_target.h"
#include "net/socket_errors.h"

namespace qvn::net {

// Addresses are appended, and entries already in the vector are kept; a repeated address is found
// by linear search and skipped, so "::1" listed twice is stored once.
int LookupHost(const std::string& host, std::vector<std::string>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  // On a resolver failure no list was allocated, so there is nothing to free before returning.
  if (rc != 0) return WinsockErrorFromGai(rc, errno);
  for (addrinfo* p = result; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    // Families other than IPv4 and IPv6 leave text empty, and the empty-text check below skips
    // them.
    if (p->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    else if (p->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
    // A hosts file may list an address twice; trying it twice would only double the wait.
    if (text[0] != '\0' && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.push_back(text);
  }
  freeaddrinfo(result);
  // Success with nothing usable (no entries, or only other families) is reported as 11004.
  return addresses.empty() ? 11004 : 0;
}

// The lambda captures the shared job by value, so the detached thread keeps the job alive; it also
// captures its own copy of host, since the caller's string may be gone by then.
std::shared_ptr<THostLookupJob> THostLookupJob::Start(const std::string& host, TEventTarget& target, int code,
                                                      std::uint64_t serial) {
  auto job = std::make_shared<THostLookupJob>(target, code, serial);
  std::thread([job, host] {
    std::vector<std::string> addresses;
    int error = LookupHost(host, addresses);
    job->Finish(error, std::move(addresses));
  }).detach();
  return job;
}

void THostLookupJob::Finish(int error, std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> guard(lock_);
  // Once Cancel has run, the result is dropped and nothing is posted, so a target that has already
  // been destroyed is never touched.
  if (target_ == nullptr) return;
  error_ = error;
  addresses_ = std::move(addresses);
  // The post happens under the lock, so a Cancel can never land between the null check and the
  // post. The serial travels in wParam, so the target can match the event against Serial() of its
  // current job.
  PostEvent(*target_, code_, static_cast<std::intptr_t>(serial_));
}

void THostLookupJob::Cancel() {
  std::lock_guard<std::mutex> guard(lock_);
  target_ = nullptr;
}

int THostLookupJob::TakeResult(std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> guard(lock_);
  // The addresses are moved out, so a second call gets an empty list with the same error code.
  addresses = std::move(addresses_);
  return error_;
}

}  // namespace qvn::net
