// Small text helpers of the mailing.
#pragma once

#include <string>
#include <string_view>

namespace qvn {

// Without the leading and trailing characters of code 32 and below (blanks and control characters).
inline std::string Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace qvn
