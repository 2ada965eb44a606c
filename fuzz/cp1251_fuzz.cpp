// The Windows-1251 conversion: every byte string becomes valid UTF-8 and comes back unchanged (the one
// unassigned byte, 0x98, as "?"); any UTF-8 input gives text that survives the round trip.
#include "base/cp1251.h"
#include "fuzz_check.h"

namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string utf8 = qvn::Cp1251ToUtf8(bytes);
  FUZZ_CHECK(ValidUtf8(utf8));
  std::string expected = bytes;
  for (char& c : expected)
    if (c == '\x98') c = '?';
  FUZZ_CHECK(qvn::Utf8ToCp1251(utf8) == expected);
  std::string narrowed = qvn::Utf8ToCp1251(bytes);
  FUZZ_CHECK(narrowed.size() <= bytes.size());
  FUZZ_CHECK(qvn::Utf8ToCp1251(qvn::Cp1251ToUtf8(narrowed)) == narrowed);
  return 0;
}
