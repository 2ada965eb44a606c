/*
 * Compares text to pattern one character at a time, where "#" accepts any ASCII digit.
 */
#include "support/text_pattern.h"

namespace qvn::test {

bool MatchesDigits(std::string_view text, std::string_view pattern) {
  // For example "12:05" matches "##:##", but "1:05" fails here on its length.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? text[i] < '0' || text[i] > '9' : text[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace qvn::test
