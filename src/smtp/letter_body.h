// The body of a letter as a chain of read-only texts that letters share: the templates are loaded once
// and every letter points to them instead of holding a copy of its own. The data lines are the chain's
// concatenation cut at every CR LF; a CR LF at the very end adds no empty line. The texts never change
// once made, so letters on any threads may share them; one TLetterBody is read by one thread at a time
// (it keeps a cursor).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qvn {

class TLetterBody {
 public:
  using Text = std::shared_ptr<const std::string>;

  TLetterBody() = default;
  explicit TLetterBody(std::vector<Text> texts);

  // Data line `number` (from 1) into `line`; false past the last line. Reading the lines in order
  // costs one pass over the texts; going back starts again from the first.
  bool Line(size_t number, std::string& line) const;
  // The same as the composer's data-line callback wants it: line `lineNum` as a C string of at most
  // `maxLen` - 1 characters in `msgLine`, or `more` cleared past the last line.
  void CopyLine(int lineNum, char* msgLine, int maxLen, bool& more) const;

 private:
  bool NextLine(std::string& line) const;

  std::vector<Text> texts_;
  // The cursor: the start of line next_ is at offset_ in texts_[text_].
  mutable size_t next_ = 1;
  mutable size_t text_ = 0;
  mutable size_t offset_ = 0;
};

}  // namespace qvn
