// Assembles the reply lines of an SMTP server from the bytes as they arrive, in one fixed buffer, and
// bounds each reply as a whole: a line must fit the buffer, and a reply (its continuation lines and
// its final line) may have at most kMaxReplyLines lines and kMaxReplyBytes bytes. Owned by one client.
#pragma once

#include <string>

namespace qvn::smtp {

class TReplyAssembler {
 public:
  static constexpr int kBufferSize = 4096;
  static constexpr int kMaxReplyBytes = 64 * 1024;
  static constexpr int kMaxReplyLines = 1000;

  enum Result { kLine, kNeedMore, kLineTooLong, kReplyTooLong };

  // Where the next bytes go, and how many may: one byte stays free, as for a terminating zero.
  char* Space() { return buffer_ + length_; }
  int Room() const { return kBufferSize - length_ - 1; }
  void Commit(int received) { length_ += received; }

  // The next complete line, without its CR LF. kNeedMore keeps the bytes for the next read; after
  // kLineTooLong or kReplyTooLong the reply cannot be read and everything held is dropped.
  Result Next(std::string& line);
  // No bytes are held: every line received so far was taken.
  bool Empty() const { return length_ == 0; }
  // Drops the bytes held and the counts of the reply under way (a new or closed connection).
  void Reset();

 private:
  char buffer_[kBufferSize];
  int length_ = 0;
  int replyBytes_ = 0;  // of the reply under way, CR LF included
  int replyLines_ = 0;
};

}  // namespace qvn::smtp
