// Host-name lookup through the platform resolver (getaddrinfo, IPv4 and IPv6): blocking, and as a job on
// a helper thread that posts its outcome to the owning object's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvn::net {

class TEventTarget;

// The addresses of `host`, IPv4 and IPv6, as numeric text ("192.0.2.7", "::1") in the resolver's order,
// each once. Answers 0 or a Windows Sockets code (11001 when the name does not resolve, 11004 when it
// has no address).
int LookupHost(const std::string& host, std::vector<std::string>& addresses);

// One lookup on a helper thread. When it ends it posts `code` with `serial` to the target, unless
// Cancel came first; the target then takes the outcome. Shared by the target and the helper thread:
// its fields are guarded by its own lock, and the helper's reference keeps it alive after a cancel.
class THostLookupJob {
 public:
  THostLookupJob(TEventTarget& target, int code, std::uint64_t serial)
      : target_(&target), code_(code), serial_(serial) {}

  // Starts the helper thread; raises std::system_error when it cannot.
  static std::shared_ptr<THostLookupJob> Start(const std::string& host, TEventTarget& target, int code,
                                               std::uint64_t serial);
  // After it the helper posts nothing (it may still be running).
  void Cancel();
  std::uint64_t Serial() const { return serial_; }
  // The outcome once the event arrived: the error code, the addresses moved into `addresses`.
  int TakeResult(std::vector<std::string>& addresses);

 private:
  void Finish(int error, std::vector<std::string> addresses);

  std::mutex lock_;
  TEventTarget* target_;  // null once cancelled
  const int code_;
  const std::uint64_t serial_;
  int error_ = 0;
  std::vector<std::string> addresses_;
};

}  // namespace qvn::net
