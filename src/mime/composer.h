// Composes one message for the data phase without knowing how it is sent: builds the header block,
// rewrites header lines as they go out (multipart Content-Type), and hands out the body lines one at a time
// (preamble, the caller's lines through OnGetData, then the attachment parts). Owned by one SMTP client;
// not thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/attachment_file.h"
#include "mime/header_lines.h"
#include "mime/mime_types.h"

namespace qvn::mime {

class TMessageComposer {
 public:
  // Body line source: write a NUL-terminated line of at most maxLen characters into msgLine, or clear more.
  using GetDataHandler = std::function<void(int lineNum, char* msgLine, int maxLen, bool& more)>;

  TMessageComposer();

  // Message settings.
  std::string HdrFrom, HdrTo, HdrCc, HdrSubject, HdrReplyTo, HdrReturnPath, HdrSender, XMailer;
  bool ConvertToCharset = false;
  bool Allow8bitChars = false;
  bool FoldHeaders = false;
  bool ConfirmReceipt = false;
  bool OwnHeaders = false;
  bool WrapMessageText = false;
  TSmtpDefaultEncoding DefaultEncoding = smtpEnc7bit;
  TSmtpContentType ContentType = smtpPlainText;
  TSmtpPriority HdrPriority = smtpPriorityNormal;
  std::vector<std::string> EmailFiles;        // attachment paths, in order
  uint32_t SourceCodePage = kSystemCodePage;  // code page of the texts handed in

  GetDataHandler OnGetData;

  // Trims and lowers the name; false (system charset kept) when it is unknown or not installed.
  bool SetCharSet(std::string_view value);
  const std::string& CharSet() const { return charSet_; }
  uint32_t CodePage() const { return codePage_; }
  bool MultiByte() const { return multiByte_; }
  // Clamped to 16..1022.
  void SetWrapMsgMaxLineLen(int value);
  int WrapMsgMaxLineLen() const { return wrapMsgMaxLineLen_; }

  // Resets the body sources for a new message; builds boundary and preamble when files are attached.
  void PrepareMessage(std::time_t now);
  // Fills the header list (ending with the empty line) and returns it; hostName goes into the Message-ID.
  // May raise qvn::Error (encoders).
  const std::vector<std::string>& BuildHeaderBlock(std::string_view hostName, std::time_t now);
  // Rewrites a header line (in a buffer of `size` bytes, NUL-terminated) just before it is sent.
  void FilterHeaderLine(char* line, int size);
  // Writes the next body line (at most maxLen characters, NUL-terminated); false when the body has ended.
  // May raise (the OnGetData handler); the caller then ends the body.
  bool NextBodyLine(char* line, int maxLen);

  const std::string& MessageId() const { return messageId_; }
  const std::string& MultipartBoundary() const { return boundary_; }
  const TSmtpHeaderLines& HeaderLines() const { return header_; }

 private:
  bool NextAttachmentLine(char* line, int maxLen);
  bool StartNextFile(char* line);
  void QueuePartHeader(const std::string& path);

  std::string charSet_;
  uint32_t codePage_ = kSystemCodePage;
  bool multiByte_ = false;
  int wrapMsgMaxLineLen_ = 76;

  TSmtpHeaderLines header_;
  std::string messageId_;
  std::string boundary_;
  std::deque<std::string> preamble_;
  bool readingBody_ = false;
  int bodyLineNumber_ = 0;
  size_t attachmentIndex_ = 0;
  bool fileInProgress_ = false;
  bool closingQueued_ = false;
  TAttachmentFile file_;
  std::string piece_;
};

}  // namespace qvn::mime
