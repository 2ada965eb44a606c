#include "smtp/letter_render.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net/socket_errors.h"
#include "smtp/gateway_defaults.h"
#include "smtp/smtp_text.h"

namespace qvn::smtp {
namespace {

constexpr int kLineBufferSize = 2048;  // as the client's data phase

// The data lines with the second "." of each stuffed line taken off again.
std::string Unstuff(const std::string& wire) {
  std::string out;
  size_t start = 0;
  while (start < wire.size()) {
    size_t end = wire.find("\r\n", start);
    end = end == std::string::npos ? wire.size() : end + 2;
    if (wire[start] == '.') ++start;
    out.append(wire, start, end - start);
    start = end;
  }
  return out;
}

}  // namespace

std::string RenderLetter(const TLetter& letter, std::time_t now) {
  mime::TMessageComposer composer;
  ApplyComposerDefaults(composer);
  ApplyLetter(composer, letter);
  const TLetterBody* body = letter.Body();
  composer.OnGetData = [body](int lineNum, char* msgLine, int maxLen, bool& more) {
    if (body) {
      body->CopyLine(lineNum, msgLine, maxLen, more);
    } else {
      more = false;
    }
  };
  composer.PrepareMessage(now);
  std::string wire;
  auto ignore = [](std::string_view) {};
  char line[kLineBufferSize];
  for (const std::string& header : composer.BuildHeaderBlock(net::LocalHostName(), now)) {
    size_t n = std::min(header.size(), size_t(kLineBufferSize - 1));
    std::memcpy(line, header.data(), n);
    line[n] = '\0';
    composer.FilterHeaderLine(line, kLineBufferSize);
    line[kLineBufferSize - 1] = '\0';
    AppendDataLines(line, wire, true, ignore);
  }
  for (;;) {
    line[0] = '\0';
    if (!composer.NextBodyLine(line, kLineBufferSize - 2)) break;
    line[kLineBufferSize - 1] = '\0';
    AppendDataLines(line, wire, false, ignore);
  }
  return Unstuff(wire);
}

}  // namespace qvn::smtp
