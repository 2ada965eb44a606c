// One attachment file being read and encoded piece by piece during the data phase: Base64 in pieces of up
// to 26 lines of 76 characters.
// Owned by the composer.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace qvn::mime {

class TAttachmentFile {
 public:
  // Opens for reading with a 4096-byte buffer; false (errno set) when it cannot be opened.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  // The next piece; returns true when it was the last piece of the file.
  bool NextPiece(std::string& piece);

 private:
  bool AtEnd();

  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace qvn::mime
