// The message-carrying failure every subsystem raises: its text reaches the journal as it stands.
#pragma once

#include <stdexcept>
#include <string>

namespace qvn {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace qvn
