// Charset names <-> Windows code page numbers, and text conversion between code pages (through iconv).
// The table is built once on first use and read-only afterwards; every function is safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::mime {

// The code page of the daemon's own 8-bit strings.
constexpr uint32_t kSystemCodePage = 1251;
constexpr uint32_t kUtf8CodePage = 65001;
// Sentinels outside the range of real code pages.
constexpr uint32_t kCodePageNotMapped = 65536;     // no entry has the name
constexpr uint32_t kCodePageNotInstalled = 65537;  // the entry exists, the converter does not

struct CharsetEntry {
  uint8_t number;
  uint32_t codePage;
  std::string names;  // lower-case MIME names separated by single spaces; the first is canonical
};

constexpr int kCharsetCount = 80;
// Entry 0 is the system entry, 1 the not-mapped entry, 2..79 the fixed table.
const CharsetEntry& CharsetTableEntry(int index);

// Code page of a charset name (any ASCII case); kCodePageNotMapped or kCodePageNotInstalled on failure.
uint32_t CharsetToCodePage(std::string_view name);
inline bool CharsetFound(uint32_t codePage) { return codePage < kCodePageNotMapped; }
// Canonical name of a code page, or "" when no entry holds it.
std::string CodePageToCharset(uint32_t codePage);
bool IsMultiByteCodePage(uint32_t codePage);
// True when iconv can convert to and from this code page.
bool CodePageInstalled(uint32_t codePage);

// Converts text from one code page to another. A source byte with no character, and a character the
// target cannot hold, each become "?", as in base/cp1251.h, which does the Windows-1251 <-> UTF-8
// conversions itself. A code page iconv cannot convert gives "". Never fails. Texts up to 2048
// UTF-16 units use a stack buffer for the middle step.
std::string ConvertCodePage(std::string_view text, uint32_t fromCodePage, uint32_t toCodePage);

}  // namespace qvn::mime
