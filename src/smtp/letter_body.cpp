#include "smtp/letter_body.h"

#include <algorithm>
#include <cstring>

namespace qvn {
namespace {

const std::string kNoText;

}  // namespace

TLetterBody::TLetterBody(std::vector<Text> texts) : texts_(std::move(texts)) {}

bool TLetterBody::Line(size_t number, std::string& line) const {
  if (number == 0) return false;
  if (number < next_) {
    next_ = 1;
    text_ = 0;
    offset_ = 0;
  }
  while (next_ < number)
    if (!NextLine(line)) return false;
  return NextLine(line);
}

bool TLetterBody::NextLine(std::string& line) const {
  line.clear();
  bool started = false;  // a line exists once any byte of it, or its CR LF, has been met
  for (; text_ < texts_.size(); ++text_, offset_ = 0) {
    const std::string& text = texts_[text_] ? *texts_[text_] : kNoText;
    if (offset_ >= text.size()) continue;
    // A CR LF may be cut between two texts: the CR ends the line read so far, the LF starts this text.
    if (offset_ == 0 && text[0] == '\n' && !line.empty() && line.back() == '\r') {
      line.pop_back();
      offset_ = 1;
      ++next_;
      return true;
    }
    started = true;
    size_t end = text.find("\r\n", offset_);
    if (end == std::string::npos) {
      line.append(text, offset_, std::string::npos);
      continue;
    }
    line.append(text, offset_, end - offset_);
    offset_ = end + 2;
    ++next_;
    return true;
  }
  if (!started) return false;
  ++next_;
  return true;
}

void TLetterBody::CopyLine(int lineNum, char* msgLine, int maxLen, bool& more) const {
  std::string line;
  if (lineNum < 1 || maxLen < 1 || !Line(static_cast<size_t>(lineNum), line)) {
    more = false;
    return;
  }
  size_t n = std::min(line.size(), static_cast<size_t>(maxLen) - 1);
  std::memcpy(msgLine, line.data(), n);
  msgLine[n] = '\0';
}

}  // namespace qvn
