// Small text helpers every layer shares: trimming, ASCII case-insensitive comparison and lower
// case, and splitting a text into lines. Texts are 8-bit (Windows-1251); only ASCII letters fold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// Without the leading and trailing characters of code 32 and below (blanks and control characters).
std::string_view Trim(std::string_view text);

// Without the leading and trailing characters that occur in `chars`.
std::string_view TrimChars(std::string_view text, std::string_view chars);

// Equal when the ASCII letters are folded to lower case; other bytes compare as they are.
bool SameText(std::string_view a, std::string_view b);

// A copy with the ASCII letters in lower case.
std::string LowerAscii(std::string_view text);

// The lines of a text ending in CR LF, LF or CR, without their ends; a last line without an end
// counts, an empty text has no line.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace qvn
