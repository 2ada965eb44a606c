#include "mailing/in_flight.h"

#include "base/text.h"

namespace qvn {

InFlightLetters::Key InFlightLetters::MakeKey(int32_t id, std::string_view address) {
  return {id, LowerAscii(address)};
}

bool InFlightLetters::Claim(int32_t id, std::string_view address) {
  std::lock_guard<std::mutex> guard(lock_);
  return letters_.insert(MakeKey(id, address)).second;
}

void InFlightLetters::Release(int32_t id, std::string_view address) {
  std::lock_guard<std::mutex> guard(lock_);
  letters_.erase(MakeKey(id, address));
}

bool InFlightLetters::Contains(int32_t id, std::string_view address) const {
  std::lock_guard<std::mutex> guard(lock_);
  return letters_.count(MakeKey(id, address)) != 0;
}

bool InFlightLetters::ContainsClient(int32_t id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = letters_.lower_bound(Key{id, std::string()});
  return it != letters_.end() && it->first == id;
}

size_t InFlightLetters::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return letters_.size();
}

}  // namespace qvn
