/*
 * Tracks (client id, address) pairs in two sets under one lock: Claim adds to letters_, Release
 * moves the entry into releasedSincePoll_, and BeginPoll empties that second set, so Contains
 * still sees a released pair until the next poll starts.
 */
#include "mailing/in_flight.h"

#include "base/text.h"

namespace qvn {

InFlightLetters::Key InFlightLetters::MakeKey(int32_t id, std::string_view address) {
  // Addresses that differ only in case share one key.
  return {id, LowerAscii(address)};
}

bool InFlightLetters::HasClient(const std::set<Key>& keys, int32_t id) {
  // The empty string sorts before every address, so lower_bound lands on the client's first key,
  // if it has one.
  auto it = keys.lower_bound(Key{id, std::string()});
  return it != keys.end() && it->first == id;
}

bool InFlightLetters::Claim(int32_t id, std::string_view address) {
  std::lock_guard<std::mutex> guard(lock_);
  return letters_.insert(MakeKey(id, address)).second;
}

void InFlightLetters::Release(int32_t id, std::string_view address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = letters_.find(MakeKey(id, address));
  if (it == letters_.end()) return;
  // An address never claimed leaves both sets untouched.
  releasedSincePoll_.insert(letters_.extract(it));
}

void InFlightLetters::BeginPoll() {
  std::lock_guard<std::mutex> guard(lock_);
  releasedSincePoll_.clear();
}

bool InFlightLetters::Contains(int32_t id, std::string_view address) const {
  const Key key = MakeKey(id, address);
  std::lock_guard<std::mutex> guard(lock_);
  return letters_.count(key) != 0 || releasedSincePoll_.count(key) != 0;
}

bool InFlightLetters::ContainsClient(int32_t id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return HasClient(letters_, id) || HasClient(releasedSincePoll_, id);
}

size_t InFlightLetters::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return letters_.size();
}

}  // namespace qvn
