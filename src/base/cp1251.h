// Windows-1251 <-> UTF-8, the conversion at every boundary where text leaves the daemon's 8-bit world.
#pragma once

#include <string>
#include <string_view>

namespace qvn {

// Every Windows-1251 byte has a Unicode character except 0x98, which becomes "?".
std::string Cp1251ToUtf8(std::string_view text);

// Characters Windows-1251 cannot hold, and malformed UTF-8 bytes, become "?". Never fails.
std::string Utf8ToCp1251(std::string_view text);

}  // namespace qvn
