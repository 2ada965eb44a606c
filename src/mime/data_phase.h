// The data phase of an SMTP session for one composed message: its header block and body lines as data
// lines (line breaks split, leading dots doubled), then the end-of-data line. The client's data pump and
// the preview both take a message's bytes from here, so what is shown is what is sent. A TDataPhase
// belongs to the one data pump (or preview) that made it, and uses its composer for its lifetime.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/composer.h"

namespace qvn::mime {

// The line that ends the data phase (CR LF follows it on the wire).
inline constexpr std::string_view kEndOfData = ".";

// Appends `line` to `wire` as one or more data lines: split at every CR LF, bare CR and bare LF, each
// piece ended by CR LF and given a second "." when it starts with one. For a header entry the pieces after
// the first can only continue that header: empty ones are dropped and the others start with white space
// (a space is put before them when needed), so an address or subject text can never add a header line or
// end the header block. Calls `display` with each piece as sent.
template <class Display>
void AppendDataLines(std::string_view line, std::string& wire, bool headerEntry, Display&& display) {
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t br = line.find_first_of("\r\n", start);
    std::string_view piece = line.substr(start, br == std::string_view::npos ? std::string_view::npos : br - start);
    bool skip = headerEntry && !first && piece.empty();
    if (!skip) {
      size_t at = wire.size();
      if (headerEntry && !first && piece.front() != ' ' && piece.front() != '\t')
        wire += ' ';
      else if (!piece.empty() && piece.front() == '.')
        wire += '.';
      wire.append(piece);
      display(std::string_view(wire).substr(at));
      wire += "\r\n";
    }
    if (br == std::string_view::npos) return;
    start = br + (line.compare(br, 2, "\r\n") == 0 ? 2 : 1);
    first = false;
  }
}

// A message's data lines, written a block at a time (before the end-of-data line, which the caller
// sends as its own command).
class TDataPhase {
 public:
  using Display = std::function<void(std::string_view piece)>;

  // Prepares the message (attachments' boundary, the header block with `hostName` in the Message-ID) as
  // composed at `now`. Raises qvn::Error when the composer refuses it.
  TDataPhase(TMessageComposer& composer, std::string_view hostName, std::time_t now);

  // Appends data lines to `wire` until it holds at least `blockBytes` or the message has ended (Done). A
  // body source that raises ends the body: the message still goes out. `display` sees each line as sent.
  void Fill(std::string& wire, std::size_t blockBytes, const Display& display);
  bool Done() const { return done_; }

 private:
  TMessageComposer& composer_;
  const std::vector<std::string>& headers_;  // the composer's header block: it outlives this data phase
  std::size_t nextHeader_ = 0;
  bool done_ = false;
};

// The whole data phase of a message after DATA's 354: its data lines and the end-of-data line.
std::string FormatDataPhase(TMessageComposer& composer, std::string_view hostName, std::time_t now);

// The message as a server keeps it from a data phase: the end-of-data line dropped and the doubled
// leading dots undone.
std::string ReceivedMessage(std::string_view dataPhase);

}  // namespace qvn::mime
