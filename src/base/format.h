// Safe formatting of the daemon's printf-like texts, which may come from language files.
//
// Supported: "%s", "%d", numbered "%0:s", a left-align flag and width as in "%-3s" / "%1s", "%%".
// A placeholder that is malformed, of an unknown kind, of the wrong kind for its argument, or that
// has no argument raises qvn::Error naming the format: a translated text can never crash the daemon.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace qvn {

class FormatArg {
 public:
  FormatArg(std::string_view s) : value_(s) {}
  FormatArg(const std::string& s) : value_(std::string_view(s)) {}
  FormatArg(const char* s) : value_(std::string_view(s)) {}
  FormatArg(int v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(long long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned v) : value_(static_cast<int64_t>(v)) {}

  const std::string_view* text() const { return std::get_if<std::string_view>(&value_); }
  const int64_t* number() const { return std::get_if<int64_t>(&value_); }

 private:
  std::variant<std::string_view, int64_t> value_;
};

std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace qvn
