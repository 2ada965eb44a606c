/*
 * Builds the encoded forms used in mail headers: Base64 on one line, quoted-printable runs and RFC
 * 2047 encoded-words, plus a test for bytes that force such encoding. HdrEncodeInLine checks its
 * arguments, writes the "=?charset?type?" prefix and passes the text to either the Q encoder or
 * the Base64 encoder, then closes the word with "?=".
 */
#include "mime/encoders.h"

#include "base/error.h"

namespace qvn::mime {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

ByteSet MakeSet(std::string_view chars) {
  ByteSet set;
  for (char c : chars) set.set(static_cast<unsigned char>(c));
  return set;
}

}  // namespace

const ByteSet& SpecialsRfc822() {
  // Built once, on the first call; later calls return the same set.
  static const ByteSet specials = MakeSet("()<>@,;:\\\".[]");
  return specials;
}

std::string EncodeBase64Text(std::string_view data) {
  std::string out;
  // Four output characters for every three input bytes, rounded up: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // A tail of 1 byte gives two characters and "==", a tail of 2 bytes gives three characters and
  // "=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(data[i + 1])) << 8 : 0);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool NeedsMimeEncoding(std::string_view text) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '\t' || b == '\n' || b == '\r') continue;
    if (b < 0x20 || b > 0x7E) return true;
  }
  return false;
}

std::string EncodeQuotedPrintableRun(std::string_view text, const ByteSet& encode, bool spaceAsUnderscore) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    // "=" is always escaped because it starts every escape sequence.
    if (b >= 0x20 && b <= 0x7E && !encode.test(b) && b != '=') {
      out += c;
    } else if (b == ' ' && spaceAsUnderscore) {
      out += '_';
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string HdrEncodeInLine(std::string_view text, const ByteSet& specials, char encodingType,
                            std::string_view charsetName) {
  if (charsetName.size() < 2) throw Error("Function 'HdrEncodeInLine', invalid CharSet: " + std::string(charsetName));
  if (encodingType != 'B' && encodingType != 'Q')
    throw Error("Function 'HdrEncodeInLine', invalid EncType: " + std::string(1, encodingType));
  if (text.empty()) return std::string();
  std::string word = "=?";
  // Only ASCII upper-case letters are lowered; other bytes of the name are copied as they are.
  for (char c : charsetName) word += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  word += '?';
  word += encodingType;
  word += '?';
  if (encodingType == 'Q') {
    // The Q form adds space, "=", "?" and "_" so that the word's delimiters and the "_" used for a
    // space never appear literally.
    static const ByteSet qExtra = MakeSet(" =?_");
    word += EncodeQuotedPrintableRun(text, specials | qExtra, true);
  } else {
    word += EncodeBase64Text(text);
  }
  word += "?=";
  return word;
}

}  // namespace qvn::mime
