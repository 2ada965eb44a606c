// The letters on their way: one entry per (client id, address) from the moment its letter is handed
// to a gateway until its outcome is recorded (or known never to come). A poll leaves these out, so
// no address gets a second letter while the first is still travelling. Thread-safe: one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qvn {

class InFlightLetters {
 public:
  // Marks the address as on its way; false when it already is.
  bool Claim(int32_t id, std::string_view address);
  // Forgets the address (its outcome is recorded, or none will come).
  void Release(int32_t id, std::string_view address);
  bool Contains(int32_t id, std::string_view address) const;
  // True when any address of the client is on its way.
  bool ContainsClient(int32_t id) const;
  size_t Size() const;

 private:
  using Key = std::pair<int32_t, std::string>;  // the address in lower case
  static Key MakeKey(int32_t id, std::string_view address);

  mutable std::mutex lock_;
  std::set<Key> letters_;
};

}  // namespace qvn
