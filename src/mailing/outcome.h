// One letter's outcome as the database records it: accepted by the server, or refused with a code.
#pragma once

#include <cstdint>
#include <string>

namespace qvn {

struct Outcome {
  bool sent = false;  // accepted; otherwise refused with `code`
  int32_t id = 0;     // the client id the status procedures take
  int32_t code = 0;
  std::string address;
};

}  // namespace qvn
