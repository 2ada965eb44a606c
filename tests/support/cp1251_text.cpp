/*
 * Converts a UTF-8 test literal to Windows-1251 bytes.
 */
#include "support/cp1251_text.h"

#include "base/cp1251.h"

namespace qvn::test {

std::string W(const std::string& utf8) { return Utf8ToCp1251(utf8); }

}  // namespace qvn::test
