// The printed result of --check: one line per step, "OK" or "FAIL" with the reason and the remedy,
// "WARN" lines for what works but is likely not meant (they do not fail the check), and indented
// detail lines under a step. Remembers whether any step failed. Used by one thread.
#pragma once

#include <cstdio>
#include <exception>
#include <string_view>

namespace qvn {

class Checklist {
 public:
  explicit Checklist(std::FILE* out) : out_(out) {}

  void Ok(std::string_view step, std::string_view detail);
  // `reason` says what is wrong, `remedy` what to do about it; printed as one sentence.
  void Fail(std::string_view step, std::string_view reason, std::string_view remedy);
  // Like Fail, but the check still passes.
  void Warn(std::string_view step, std::string_view reason, std::string_view remedy);
  void Detail(std::string_view text);
  bool Failed() const { return failed_; }

  // Runs one step: `step` returns the OK detail, and an exception it raises is the FAIL reason.
  // True when the step passed.
  template <class Step>
  bool Run(std::string_view name, std::string_view remedy, Step&& step) {
    try {
      Ok(name, step());
      return true;
    } catch (const std::exception& e) {
      Fail(name, e.what(), remedy);
      return false;
    }
  }

 private:
  void Print(std::string_view tag, std::string_view step, std::string_view reason, std::string_view remedy);

  std::FILE* out_;
  bool failed_ = false;
};

}  // namespace qvn
