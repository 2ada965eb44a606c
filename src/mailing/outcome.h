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
  bool kept = false;  // read from the spool file: an earlier stop could not record it
  // Set by the recorder's stop: the database answered its last attempt and did not take it, while it
  // took other outcomes since this one first failed.
  bool declined = false;
};

}  // namespace qvn
