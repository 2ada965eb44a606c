// The printed result of --check: one line per step, "OK" or "FAIL" with the reason and the remedy,
// and indented detail lines under a step. Remembers whether any step failed. Used by one thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace qvn {

class Checklist {
 public:
  explicit Checklist(std::FILE* out) : out_(out) {}

  void Ok(std::string_view step, std::string_view detail);
  // `reason` says what is wrong, `remedy` what to do about it; printed as one sentence.
  void Fail(std::string_view step, std::string_view reason, std::string_view remedy);
  void Detail(std::string_view text);
  bool Failed() const { return failed_; }

 private:
  std::FILE* out_;
  bool failed_ = false;
};

}  // namespace qvn
