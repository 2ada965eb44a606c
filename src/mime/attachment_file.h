// One attachment file being read and encoded piece by piece during the data phase: Base64 in pieces of up
// to 26 lines of 76 characters, quoted-printable one soft-broken line at a time, or plain text lines.
// Owned by the composer.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "mime/mime_types.h"

namespace qvn::mime {

class TAttachmentFile {
 public:
  // Opens for reading with a 4096-byte buffer; false (errno set) when it cannot be opened.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  // The next piece in `encoding`; returns true when it was the last piece of the file.
  bool NextPiece(TSmtpEncoding encoding, std::string& piece);

 private:
  bool AtEnd();
  bool Base64Piece(std::string& piece);
  bool QuotedPrintablePiece(std::string& piece);
  bool TextPiece(std::string& piece);

  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace qvn::mime
