/*
 * Trims, compares and lower-cases 8-bit text by folding only ASCII letters, and splits text into
 * lines.
 */
#include "base/text.h"

namespace qvn {

namespace {
// Only A–Z change; bytes above 127, such as Windows-1251 letters, stay as they are.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// The casts below keep bytes above 127 from counting as blanks where char is signed.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

std::string_view TrimChars(std::string_view text, std::string_view chars) {
  const size_t begin = text.find_first_not_of(chars);
  // When every character is in the set, the result is empty rather than the whole text.
  if (begin == std::string_view::npos) return text.substr(text.size());
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

bool SameText(std::string_view a, std::string_view b) {
  // Folding never changes the length, so unequal sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CR LF counts as one line end: "a\r\n\r\nb" gives "a", "", "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A final line end adds no empty line: "a\n" gives just "a".
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace qvn
