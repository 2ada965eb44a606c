#include "mime/data_phase.h"

#include <algorithm>
#include <cstring>

namespace qvn::mime {
namespace {

// One line as the composer writes it: a NUL-terminated buffer, as long as the wire's longest line.
constexpr int kLineBufferSize = 2048;

// The composer's header block of the message prepared at `now`; the composer keeps it.
const std::vector<std::string>& PreparedHeaders(TMessageComposer& composer, std::string_view hostName,
                                                std::time_t now) {
  composer.PrepareMessage(now);
  return composer.BuildHeaderBlock(hostName, now);
}

}  // namespace

TDataPhase::TDataPhase(TMessageComposer& composer, std::string_view hostName, std::time_t now)
    : composer_(composer), headers_(PreparedHeaders(composer, hostName, now)) {}

void TDataPhase::Fill(std::string& wire, std::size_t blockBytes, const Display& display) {
  char line[kLineBufferSize];
  while (!done_ && wire.size() < blockBytes) {
    if (nextHeader_ < headers_.size()) {
      const std::string& header = headers_[nextHeader_++];
      size_t n = std::min(header.size(), size_t(kLineBufferSize - 1));
      std::memcpy(line, header.data(), n);
      line[n] = '\0';
      composer_.FilterHeaderLine(line, kLineBufferSize);
      line[kLineBufferSize - 1] = '\0';
      AppendDataLines(line, wire, true, display);
      continue;
    }
    line[0] = '\0';
    bool more = false;
    try {
      more = composer_.NextBodyLine(line, kLineBufferSize - 2);
    } catch (const std::exception&) {
      more = false;  // a failing body source ends the body; the message still goes out
    }
    if (!more) {
      done_ = true;
      return;
    }
    line[kLineBufferSize - 1] = '\0';
    AppendDataLines(line, wire, false, display);
  }
}

std::string FormatDataPhase(TMessageComposer& composer, std::string_view hostName, std::time_t now) {
  TDataPhase data(composer, hostName, now);
  std::string wire;
  data.Fill(wire, std::string::npos, [](std::string_view) {});
  wire.append(kEndOfData);
  wire += "\r\n";
  return wire;
}

std::string ReceivedMessage(std::string_view dataPhase) {
  std::string out;
  size_t start = 0;
  while (start < dataPhase.size()) {
    size_t end = dataPhase.find("\r\n", start);
    end = end == std::string_view::npos ? dataPhase.size() : end + 2;
    std::string_view line = dataPhase.substr(start, end - start);
    start = end;
    if (line == std::string(kEndOfData) + "\r\n") break;
    if (line.starts_with('.')) line.remove_prefix(1);
    out.append(line);
  }
  return out;
}

}  // namespace qvn::mime
