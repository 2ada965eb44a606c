// The formatter with any format string: it formats or raises qvn::Error, nothing else; a text
// without "%" comes out unchanged.
#include "base/error.h"
#include "base/format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view format(reinterpret_cast<const char*>(data), size);
  try {
    std::string text = qvn::Format(format, {"text", 42, "\xCF\xF0\xE8\xE2\xE5\xF2", -7, ""});
    if (format.find('%') == std::string_view::npos) FUZZ_CHECK(text == format);
  } catch (const qvn::Error&) {
  }
  return 0;
}
