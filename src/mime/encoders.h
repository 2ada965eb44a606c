// MIME encoders of the composer and the SMTP client: Base64 on one line, the 8-bit test for header text,
// and RFC 2047 encoded-words. Pure functions, safe on any thread.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

namespace qvn::mime {

using ByteSet = std::bitset<256>;

// ( ) < > @ , ; : \ " . [ ]
const ByteSet& SpecialsRfc822();

// Base64 (RFC 4648 alphabet, "=" padding) on one line, no line breaks.
std::string EncodeBase64Text(std::string_view data);

// True when a byte lies outside TAB, LF, CR and 0x20..0x7E.
bool NeedsMimeEncoding(std::string_view text);

// Quoted-printable run: bytes 0x20..0x7E outside `encode` and other than "=" are copied; a space becomes "_"
// when spaceAsUnderscore; everything else becomes "=" and two upper-case hex digits.
std::string EncodeQuotedPrintableRun(std::string_view text, const ByteSet& encode, bool spaceAsUnderscore);

// One RFC 2047 encoded-word ("=?charset?Q?...?=", or "?B?" with Base64), never folded and without a length
// limit; "" for an empty text. Raises qvn::Error for a charset name shorter than 2 characters or a type
// other than B or Q.
std::string HdrEncodeInLine(std::string_view text, const ByteSet& specials, char encodingType,
                            std::string_view charsetName);

}  // namespace qvn::mime
