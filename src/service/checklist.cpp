/*
 * Writes the --check result lines to the stream given at construction, flushing after each so a
 * step's line shows before the next step starts. Fail and Warn share Print, which flattens the
 * reason; only Fail sets the flag that Failed reports.
 */
#include "service/checklist.h"

#include <string>

namespace qvn {

void Checklist::Ok(std::string_view step, std::string_view detail) {
  std::string line = "OK    " + std::string(step) + ": " + std::string(detail) + "\n";
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

void Checklist::Fail(std::string_view step, std::string_view reason, std::string_view remedy) {
  failed_ = true;
  Print("FAIL  ", step, reason, remedy);
}

void Checklist::Warn(std::string_view step, std::string_view reason, std::string_view remedy) {
  Print("WARN  ", step, reason, remedy);
}

void Checklist::Print(std::string_view tag, std::string_view step, std::string_view reason, std::string_view remedy) {
  // Driver and library texts may span lines: the step stays on one.
  std::string text;
  for (char c : reason) {
    if (c == '\r' || c == '\n') c = ' ';
    // Line breaks become spaces, runs of spaces shrink to one and leading spaces drop, so
    // "refused\r\n  by host" reads "refused by host".
    if (c == ' ' && (text.empty() || text.back() == ' ')) continue;
    text += c;
  }
  // A trailing period or blank is cut so the reason joins " - remedy" as one sentence.
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  std::string line = std::string(tag) + std::string(step) + ": " + text + " - " + std::string(remedy) + "\n";
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

void Checklist::Detail(std::string_view text) {
  std::string line = "        " + std::string(text) + "\n";
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

}  // namespace qvn
