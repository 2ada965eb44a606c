// Matching a text whose digits vary (clock times, counts) without std::regex, which GCC 12 does not
// compile cleanly under the sanitizers with -Werror.
#pragma once

#include <string_view>

namespace qvn::test {

// True when `text` has the length of `pattern` and equals it, each "#" of the pattern standing for
// one decimal digit.
bool MatchesDigits(std::string_view text, std::string_view pattern);

}  // namespace qvn::test
