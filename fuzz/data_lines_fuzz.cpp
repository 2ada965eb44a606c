// The data-line writer: whatever a line holds, the wire gets only CR LF line ends, every line that starts
// with a dot has it doubled (no end of data inside a message), the body's text comes back when the dots
// are taken off, and a header entry can only continue its own header (no new header, no end of block).
#include "fuzz_check.h"
#include "mime/data_phase.h"

using qvn::fuzz::CrLfLines;

namespace {

// The pieces a line breaks into at CR LF, bare CR and bare LF.
std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t br = text.find_first_of("\r\n", start);
    pieces.emplace_back(text.substr(start, br == std::string_view::npos ? std::string_view::npos : br - start));
    if (br == std::string_view::npos) return pieces;
    start = br + (text.compare(br, 2, "\r\n") == 0 ? 2 : 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool header = data[0] & 1;
  std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string wire = "prior\r\n";
  std::vector<std::string> shown;
  qvn::mime::AppendDataLines(line, wire, header, [&](std::string_view piece) { shown.emplace_back(piece); });
  FUZZ_CHECK(wire.ends_with("\r\n"));
  FUZZ_CHECK(qvn::fuzz::OnlyCrLf(wire));
  std::vector<std::string> lines = CrLfLines(wire);
  lines.erase(lines.begin());  // "prior"
  FUZZ_CHECK(lines == shown);
  FUZZ_CHECK(!lines.empty());
  for (const std::string& l : lines) FUZZ_CHECK(l.empty() || l[0] != '.' || l.starts_with(".."));
  std::vector<std::string> pieces = Pieces(line);
  if (!header) {
    FUZZ_CHECK(lines.size() == pieces.size());
    for (size_t i = 0; i < lines.size(); ++i)
      FUZZ_CHECK((lines[i].starts_with('.') ? lines[i].substr(1) : lines[i]) == pieces[i]);
  } else {
    const std::string& first = lines[0];
    FUZZ_CHECK((first.starts_with('.') ? first.substr(1) : first) == pieces[0]);
    for (size_t i = 1; i < lines.size(); ++i)
      FUZZ_CHECK(!lines[i].empty() && (lines[i][0] == ' ' || lines[i][0] == '\t'));
  }
  return 0;
}
