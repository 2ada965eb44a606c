// Reply assembly fed arbitrary bytes in arbitrary pieces: the lines handed out are exactly the bytes
// received, cut at CR LF; a line never exceeds the buffer and a reply never exceeds its bounds; every
// final line's status is a code that cannot read as success by wrapping.
#include <algorithm>
#include <cstring>

#include "fuzz_check.h"
#include "smtp/reply_assembler.h"
#include "smtp/smtp_text.h"

using qvn::smtp::TReplyAssembler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte's top bit feeds the rest again and again, as a server that never stops.
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0x80) && !stream.empty()) {
    std::string once = stream;
    while (stream.size() < 70 * 1024) stream += once;
  }
  TReplyAssembler replies;
  std::string fed;    // bytes accepted since the last reset
  size_t handed = 0;  // how many of them the lines handed out since then cover, with their CR LF
  int lines = 0;      // of the reply under way
  size_t bytes = 0;
  size_t at = 0;
  size_t step = data[0] & 0x7F;
  while (at < stream.size()) {
    // Piece lengths from the stream itself: small ones, and now and then large ones.
    size_t piece = unsigned(uint8_t(stream[at])) % 97 + 1 + (step % 3 == 0 ? 2000 : 0);
    ++step;
    FUZZ_CHECK(replies.Room() > 0);
    piece = std::min({piece, stream.size() - at, size_t(replies.Room())});
    if (handed > 8192) {
      fed.erase(0, handed);
      handed = 0;
    }
    std::memcpy(replies.Space(), stream.data() + at, piece);
    replies.Commit(int(piece));
    fed.append(stream, at, piece);
    at += piece;
    for (;;) {
      std::string line;
      TReplyAssembler::Result result = replies.Next(line);
      if (result == TReplyAssembler::kNeedMore) break;
      if (result != TReplyAssembler::kLine) {
        std::string_view held = std::string_view(fed).substr(handed);
        if (result == TReplyAssembler::kLineTooLong) {
          FUZZ_CHECK(held.size() >= TReplyAssembler::kBufferSize - 1);
          FUZZ_CHECK(held.find("\r\n") == std::string_view::npos);
        } else {
          size_t end = held.find("\r\n");
          FUZZ_CHECK(end != std::string_view::npos);
          FUZZ_CHECK(lines + 1 > TReplyAssembler::kMaxReplyLines ||
                     bytes + end + 2 > size_t(TReplyAssembler::kMaxReplyBytes));
        }
        fed.clear();
        handed = 0;
        lines = 0;
        bytes = 0;
        continue;
      }
      FUZZ_CHECK(line.find("\r\n") == std::string::npos);
      FUZZ_CHECK(line.size() <= TReplyAssembler::kBufferSize - 3);
      FUZZ_CHECK(fed.compare(handed, line.size(), line) == 0 && fed.compare(handed + line.size(), 2, "\r\n") == 0);
      handed += line.size() + 2;
      ++lines;
      bytes += line.size() + 2;
      FUZZ_CHECK(lines <= TReplyAssembler::kMaxReplyLines);
      FUZZ_CHECK(bytes <= size_t(TReplyAssembler::kMaxReplyBytes));
      qvn::smtp::ReplyCode reply = qvn::smtp::ParseReplyCode(line);
      if (reply.continuation) continue;
      lines = 0;
      bytes = 0;
      int status = qvn::smtp::ReplyStatus(reply);
      FUZZ_CHECK(status >= 1 && status <= qvn::smtp::kMaxResultCode);
      if (qvn::smtp::FitsProtocol(reply)) FUZZ_CHECK(status <= 999 || status == 20600);
    }
  }
  return 0;
}
