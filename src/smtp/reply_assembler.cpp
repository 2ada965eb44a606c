#include "smtp/reply_assembler.h"

#include <cstring>

#include "smtp/smtp_text.h"

namespace qvn::smtp {

TReplyAssembler::Result TReplyAssembler::Next(std::string& line) {
  if (length_ == 0) return kNeedMore;
  const char* end = static_cast<const char*>(memmem(buffer_, size_t(length_), "\r\n", 2));
  if (end == nullptr) {
    if (length_ < kBufferSize - 1) return kNeedMore;
    Reset();  // no room left for the rest of this line
    return kLineTooLong;
  }
  line.assign(buffer_, size_t(end - buffer_));
  int consumed = int(end - buffer_) + 2;
  std::memmove(buffer_, buffer_ + consumed, size_t(length_ - consumed));
  length_ -= consumed;
  // A server that never ends its reply must not keep the session busy.
  replyBytes_ += consumed;
  ++replyLines_;
  if (replyBytes_ > kMaxReplyBytes || replyLines_ > kMaxReplyLines) {
    Reset();
    return kReplyTooLong;
  }
  if (!ParseReplyCode(line).continuation) replyBytes_ = replyLines_ = 0;
  return kLine;
}

void TReplyAssembler::Reset() { length_ = replyBytes_ = replyLines_ = 0; }

}  // namespace qvn::smtp
