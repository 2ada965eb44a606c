#include "mime/attachment_file.h"

#include "mime/encoders.h"

namespace qvn::mime {
namespace {
constexpr size_t kBase64LineBytes = 57;  // 76 characters
constexpr int kBase64PieceLines = 26;
constexpr size_t kQpCutLength = 73;
constexpr size_t kTextMaxLine = 1022;
constexpr char kHex[] = "0123456789ABCDEF";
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

bool TAttachmentFile::NextPiece(TSmtpEncoding encoding, std::string& piece) {
  piece.clear();
  switch (encoding) {
    case smtpEncodeBase64:
      return Base64Piece(piece);
    case smtpEncodeQP:
      return QuotedPrintablePiece(piece);
    case smtpEncodeNone:
      return TextPiece(piece);
  }
  return true;
}

bool TAttachmentFile::Base64Piece(std::string& piece) {
  char chunk[kBase64LineBytes];
  for (int line = 0; line < kBase64PieceLines; ++line) {
    size_t n = std::fread(chunk, 1, sizeof chunk, file_.get());
    if (n == 0) return true;
    piece += EncodeBase64Text(std::string_view(chunk, n));
    if (n < sizeof chunk) return true;
    if (line + 1 < kBase64PieceLines) piece += "\r\n";
  }
  return AtEnd();
}

bool TAttachmentFile::QuotedPrintablePiece(std::string& piece) {
  while (piece.size() < kQpCutLength) {
    int c = std::fgetc(file_.get());
    if (c == EOF) {
      if (!piece.empty()) piece += '=';
      return true;  // an empty piece when the file ended exactly at the previous cut
    }
    if (c >= 0x20 && c <= 0x7E && c != '.' && c != '=') {
      piece += char(c);
    } else {
      piece += '=';
      piece += kHex[c >> 4];
      piece += kHex[c & 15];
    }
  }
  piece += '=';
  return false;
}

bool TAttachmentFile::TextPiece(std::string& piece) {
  int c;
  while ((c = std::fgetc(file_.get())) != EOF) {
    if (c == '\n') return AtEnd();
    if (c == '\r') continue;
    piece += char(c);
    if (piece.size() == kTextMaxLine) return AtEnd();
  }
  return true;
}

}  // namespace qvn::mime
