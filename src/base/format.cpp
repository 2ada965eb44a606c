/*
 * Expands a format left to right into a new string, copying ordinary characters as they stand.
 * Each placeholder takes the argument after the one last used, or the one its number names, and
 * unnumbered placeholders go on from there: "%1:s %s" takes arguments 1 and 2. A width pads with
 * spaces before the text, or after it with "-"; a longer text is never cut.
 */
#include "base/format.h"

#include "base/error.h"

namespace qvn {
namespace {

[[noreturn]] void Invalid(std::string_view format) {
  throw Error("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

[[noreturn]] void Missing(std::string_view format) {
  throw Error("No argument for format '" + std::string(format) + "'");
}

void Pad(std::string& out, std::string_view text, size_t width, bool left) {
  if (!left && text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
  if (left && text.size() < width) out.append(width - text.size(), ' ');
}

}  // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;  // argument taken by the next placeholder without a number
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i >= format.size()) Invalid(format);
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index ":"] ["-"] [width] type
    size_t digits_at = i;
    size_t n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9' && n < 100000) n = n * 10 + (format[i++] - '0');
    bool had_digits = i > digits_at;
    if (i < format.size() && format[i] == ':') {
      if (!had_digits) Invalid(format);
      next = n;
      ++i;
      had_digits = false;
      n = 0;
    }
    bool left = false;
    // A '-' is taken only before a width: "%3-s" reads 3, then meets '-' as its type and is
    // refused.
    if (!had_digits && i < format.size() && format[i] == '-') {
      left = true;
      ++i;
    }
    if (!had_digits) {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && n < 100000) n = n * 10 + (format[i++] - '0');
    }
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') Invalid(format);  // absurd width
    if (i >= format.size()) Invalid(format);
    char type = format[i++];
    if (next >= args.size()) Missing(format);
    const FormatArg& arg = args.begin()[next++];
    if (type == 's' || type == 'S') {
      if (!arg.text()) Invalid(format);
      Pad(out, *arg.text(), n, left);
    } else if (type == 'd' || type == 'D') {
      if (!arg.number()) Invalid(format);
      Pad(out, std::to_string(*arg.number()), n, left);
    } else {
      Invalid(format);
    }
  }
  return out;
}

}  // namespace qvn
