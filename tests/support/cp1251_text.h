// Texts in the tests are written as UTF-8; W() gives the Windows-1251 bytes the daemon works with.
#pragma once

#include <string>

namespace qvn::test {

std::string W(const std::string& utf8);

}  // namespace qvn::test
