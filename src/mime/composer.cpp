/*
 * Builds one outgoing message and hands it out a line at a time. PrepareMessage must run first: it
 * resets the body cursor and, when files are attached, sets the boundary and queues the multipart
 * preamble. BuildHeaderBlock then fills the header list, and FilterHeaderLine turns its
 * Content-Type into multipart/mixed whenever a boundary exists. NextBodyLine drains the preamble
 * queue, then the OnGetData lines, then each attachment's queued part header and file pieces, and
 * finally the closing boundary. The charset chosen by SetCharSet feeds the headers, the preamble
 * and the attachment names.
 */
#include "mime/composer.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "mime/encoders.h"

namespace qvn::mime {
namespace {

// dest must hold maxLen + 1 bytes. A negative maxLen gives an empty line.
void CopyLine(char* dest, std::string_view text, int maxLen) {
  size_t n = std::min(text.size(), size_t(maxLen < 0 ? 0 : maxLen));
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

// Only the ASCII letters of the extension after the last dot are lowered, so "Photo.JPG" gives
// image/jpeg. A name with no dot, or an unknown extension, gives application/octet-stream.
std::string ContentTypeOfFile(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos)
    for (char c : name.substr(dot + 1)) ext += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (ext == "htm" || ext == "html") return "text/html";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

const char* ContentTypeText(TSmtpContentType type) { return type == smtpHtml ? "text/html" : "text/plain"; }

}  // namespace

TMessageComposer::TMessageComposer() : charSet_(CodePageToCharset(kSystemCodePage)) {}

// A known name is kept as given after lowering, alias included: "Latin1" stays "latin1" with code
// page 28591. An empty name silently selects the system charset and returns true. An unknown or
// uninstalled name also selects the system charset but returns false.
bool TMessageComposer::SetCharSet(std::string_view value) {
  charSet_ = TrimControls(value);
  for (char& c : charSet_)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  bool ok = true;
  if (charSet_.empty()) {
    codePage_ = kSystemCodePage;
    charSet_ = CodePageToCharset(kSystemCodePage);
  } else {
    uint32_t codePage = CharsetToCodePage(charSet_);
    if (CharsetFound(codePage)) {
      codePage_ = codePage;
    } else {
      codePage_ = kSystemCodePage;
      charSet_ = CodePageToCharset(kSystemCodePage);
      ok = false;
    }
  }
  multiByte_ = IsMultiByteCodePage(codePage_);
  return ok;
}

void TMessageComposer::SetWrapMsgMaxLineLen(int value) {
  // 2000 becomes 1022 and 5 becomes 16.
  wrapMsgMaxLineLen_ = value > 1022 ? 1022 : value < 16 ? 16 : value;
}

void TMessageComposer::PrepareMessage(std::time_t now) {
  readingBody_ = true;
  bodyLineNumber_ = 0;
  attachmentIndex_ = 0;
  fileInProgress_ = false;
  closingQueued_ = false;
  file_.Close();
  preamble_.clear();
  boundary_.clear();
  // Without attachments there is no boundary and no preamble, so the body is the caller's lines
  // alone and the header's Content-Type is left unchanged.
  if (EmailFiles.empty()) return;
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp is month, day, two-digit year, hour and minute, each two digits, so messages
  // prepared within the same minute share a boundary.
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100,
                local.tm_hour, local.tm_min);
  boundary_ = std::string("= Multipart Boundary ") + stamp;
  // The text part's own headers move into the preamble, because the header block's Content-Type is
  // replaced by the multipart one in FilterHeaderLine.
  preamble_ = {"This is a multipart MIME message.",
               "",
               "--" + boundary_,
               std::string("Content-Type: ") + ContentTypeText(ContentType) + "; charset=\"" + charSet_ + "\"",
               "Content-Transfer-Encoding: 7bit",
               ""};
}

const std::vector<std::string>& TMessageComposer::BuildHeaderBlock(std::string_view hostName, std::time_t now) {
  header_.Lines.clear();
  header_.Allow8bitChars = Allow8bitChars;
  header_.DefaultEncoding = DefaultEncoding;
  header_.CharSet = charSet_;
  header_.CodePage = codePage_;
  header_.MultiByte = IsMultiByteCodePage(codePage_);
  header_.FoldHeaders = FoldHeaders;
  header_.ConvertToCharset = ConvertToCharset;
  // Encoded words use B when the default encoding is base64 and Q otherwise. QueuePartHeader
  // reuses this letter for attachment names, so the header block must be built before any
  // attachment starts.
  header_.EncodingType = DefaultEncoding == smtpEncBase64 ? 'B' : 'Q';
  header_.SourceCodePage = SourceCodePage;
  messageId_.clear();
  // With OwnHeaders set, only the terminating empty line is produced, and MessageId stays empty.
  if (!OwnHeaders) {
    // The public address fields are trimmed in place, so the caller sees the trimmed values
    // afterwards.
    HdrReplyTo = TrimControls(HdrReplyTo);
    HdrReturnPath = TrimControls(HdrReturnPath);
    HdrFrom = TrimControls(HdrFrom);
    HdrTo = TrimControls(HdrTo);
    HdrCc = TrimControls(HdrCc);
    HdrSender = TrimControls(HdrSender);
    if (!HdrReplyTo.empty()) header_.AddAddressHeader("Reply-To: ", HdrReplyTo);
    if (!HdrReturnPath.empty()) header_.AddAddressHeader("Return-Path: ", HdrReturnPath);
    if (!HdrFrom.empty()) header_.AddAddressHeader("From: ", HdrFrom);
    if (!HdrTo.empty()) header_.AddAddressHeader("To: ", HdrTo);
    if (!HdrCc.empty()) header_.AddAddressHeader("Cc: ", HdrCc);
    // Subject is always written, even when it is empty.
    header_.AddTextHeader("Subject: ", TrimControls(HdrSubject));
    // Sender falls back to From when no sender is set.
    if (!HdrSender.empty())
      header_.AddAddressHeader("Sender: ", HdrSender);
    else if (!HdrFrom.empty())
      header_.AddAddressHeader("Sender: ", HdrFrom);
    header_.Lines.push_back("Mime-Version: 1.0");
    header_.Lines.push_back(std::string("Content-Type: ") + ContentTypeText(ContentType) + "; charset=\"" + charSet_ +
                            "\"");
    header_.Lines.push_back("Date: " + FormatMailDate(now));
    if (HdrPriority != smtpPriorityNone) {
      header_.Lines.push_back("X-Priority: " + std::to_string(int(HdrPriority)));
      if (HdrPriority <= smtpPriorityHigh) {
        header_.Lines.push_back("Priority: urgent");
        header_.Lines.push_back("X-MSMail-Priority: High");
      } else if (HdrPriority == smtpPriorityNormal) {
        header_.Lines.push_back("Priority: Normal");
        header_.Lines.push_back("X-MSMail-Priority: Normal");
      } else {
        header_.Lines.push_back("Priority: non-urgent");
        header_.Lines.push_back("X-MSMail-Priority: Low");
      }
    }
    messageId_ = MakeMessageId(hostName);
    header_.Lines.push_back("Message-ID: <" + messageId_ + ">");
    if (ConfirmReceipt && !HdrFrom.empty()) header_.AddAddressHeader("Disposition-Notification-To: ", HdrFrom);
    if (!XMailer.empty()) header_.AddTextHeader("X-Mailer: ", XMailer);
  }
  // The empty line ends the header block.
  header_.Lines.push_back("");
  return header_.Lines;
}

void TMessageComposer::FilterHeaderLine(char* line, int size) {
  // Only multipart messages rewrite the line, and the match ignores case. The CR LF inside the
  // replacement puts the boundary on a tab-started continuation line. Copying with size - 1 keeps
  // the result and its NUL inside the buffer.
  if (!boundary_.empty() && line[0] != '\0' && strncasecmp(line, "CONTENT-TYPE:", 13) == 0) {
    std::string replaced = "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary_ + "\"";
    CopyLine(line, replaced, size - 1);
  }
  // The client-held message text is always 7bit, so no Content-Transfer-Encoding is appended here.
}

bool TMessageComposer::NextBodyLine(char* line, int maxLen) {
  if (!preamble_.empty()) {
    CopyLine(line, preamble_.front(), maxLen);
    preamble_.pop_front();
    return true;
  }
  if (readingBody_) {
    // The handler sees line numbers counting from 1. The line written by the call that clears
    // `more` is not sent, because the attachment path overwrites it.
    ++bodyLineNumber_;
    bool more = true;
    if (OnGetData)
      OnGetData(bodyLineNumber_, line, maxLen, more);
    else
      more = false;
    if (more) return true;
    readingBody_ = false;
  }
  return NextAttachmentLine(line, maxLen);
}

bool TMessageComposer::NextAttachmentLine(char* line, int maxLen) {
  if (!preamble_.empty()) {
    CopyLine(line, preamble_.front(), maxLen);
    preamble_.pop_front();
    return true;
  }
  // A new attachment first yields an empty line and queues its part header, which later calls
  // drain.
  if (!fileInProgress_ && attachmentIndex_ < EmailFiles.size()) return StartNextFile(line);
  if (fileInProgress_) {
    // NextPiece returns true on the file's last piece. Each piece is cut to maxLen.
    bool last = file_.NextPiece(piece_);
    CopyLine(line, piece_, maxLen);
    if (last) {
      file_.Close();
      fileInProgress_ = false;
      ++attachmentIndex_;
    }
    return true;
  }
  // Ends the multipart body with one empty line now and the closing delimiter on the next call.
  // closingQueued_ then makes the call after that return false.
  if (!boundary_.empty() && !closingQueued_) {
    closingQueued_ = true;
    line[0] = '\0';
    preamble_.push_back("--" + boundary_ + "--");
    return true;
  }
  return false;
}

bool TMessageComposer::StartNextFile(char* line) {
  line[0] = '\0';
  const std::string& path = EmailFiles[attachmentIndex_];
  // The open happens here, so an attachment that cannot be read stops the body before any of its
  // part header is sent.
  if (!file_.Open(path)) return false;  // a missing file ends the message here
  QueuePartHeader(path);
  fileInProgress_ = true;
  return true;
}

void TMessageComposer::QueuePartHeader(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string contentType = ContentTypeOfFile(name);
  std::string written = name;
  // Attachment names are converted from the source code page only when ConvertToCharset is set.
  if (ConvertToCharset && SourceCodePage != codePage_) written = ConvertCodePage(written, SourceCodePage, codePage_);
  // The name becomes an encoded word when 8-bit characters are not allowed and the name needs one.
  // A UTF-7 message (65000) always gets one, and the same text goes into both name and filename.
  if (!Allow8bitChars && (NeedsMimeEncoding(written) || codePage_ == 65000))
    written = HdrEncodeInLine(written, SpecialsRfc822(), header_.EncodingType, charSet_);
  preamble_.push_back("--" + boundary_);
  preamble_.push_back("Content-Type: " + contentType + ";");
  preamble_.push_back("\tname=\"" + written + "\"");
  preamble_.push_back("Content-Transfer-Encoding: base64");
  preamble_.push_back("Content-Disposition: attachment;");
  preamble_.push_back("\tfilename=\"" + written + "\"");
  preamble_.push_back("");
}

}  // namespace qvn::mime
