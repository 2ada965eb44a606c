// The letters on their way: one entry per (client id, address) from the moment its letter is handed
// to a gateway until its outcome is recorded (or known never to come). A poll leaves these out, so
// no address gets a second letter while the first is still travelling. The view a poll reads may
// predate a commit that comes while its batch is mailed, so an entry released after the poll began
// still counts until the next poll begins: a row is mailed only if its address was neither on its
// way when the read began nor recorded since. Thread-safe: one lock.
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
  // Forgets the address (its outcome is recorded, or none will come); it still counts as on its
  // way for the poll under way.
  void Release(int32_t id, std::string_view address);
  // Called before a poll reads the view: forgets the entries released before now.
  void BeginPoll();
  // True when the address is on its way, or was released since the last poll began.
  bool Contains(int32_t id, std::string_view address) const;
  // True when any address of the client is, as Contains.
  bool ContainsClient(int32_t id) const;
  // Letters on their way now.
  size_t Size() const;

 private:
  using Key = std::pair<int32_t, std::string>;  // the address in lower case
  static Key MakeKey(int32_t id, std::string_view address);
  static bool HasClient(const std::set<Key>& keys, int32_t id);

  mutable std::mutex lock_;
  std::set<Key> letters_;
  std::set<Key> releasedSincePoll_;
};

}  // namespace qvn
