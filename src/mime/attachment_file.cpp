/*
 * Reads an attachment file through a buffered stdio handle and returns it as Base64 text, one
 * piece of at most 26 CR LF-separated lines per call.
 */
#include "mime/attachment_file.h"

#include "mime/encoders.h"

namespace qvn::mime {
namespace {
constexpr size_t kBase64LineBytes = 57;  // 76 characters
constexpr int kBase64PieceLines = 26;
}  // namespace

bool TAttachmentFile::Open(const std::string& path) {
  file_.reset(std::fopen(path.c_str(), "rb"));
  if (file_) std::setvbuf(file_.get(), nullptr, _IOFBF, 4096);
  return file_ != nullptr;
}

void TAttachmentFile::Close() { file_.reset(); }

bool TAttachmentFile::AtEnd() {
  int c = std::fgetc(file_.get());
  if (c == EOF) return true;
  std::ungetc(c, file_.get());
  return false;
}

bool TAttachmentFile::NextPiece(std::string& piece) {
  piece.clear();
  char chunk[kBase64LineBytes];
  for (int line = 0; line < kBase64PieceLines; ++line) {
    size_t n = std::fread(chunk, 1, sizeof chunk, file_.get());
    if (n == 0) return true;
    piece += EncodeBase64Text(std::string_view(chunk, n));
    // A short read ends the piece and reports it as the last.
    if (n < sizeof chunk) return true;
    if (line + 1 < kBase64PieceLines) piece += "\r\n";
  }
  // After 26 full lines, peeking one byte tells whether the file ended exactly here, so no empty
  // piece follows.
  return AtEnd();
}

}  // namespace qvn::mime
