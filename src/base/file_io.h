// Reading a whole file into memory (templates, settings files): one read loop that retries on EINTR
// and tells a file that cannot be opened from one that cannot be read, so callers keep their own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvn {

// Where a whole-file read stopped; on failure errno holds the system's reason.
enum class FileReadResult {
  Ok,
  OpenFailed,  // missing, not permitted, or a directory (errno EISDIR)
  ReadFailed,
  TooLarge,  // more than the limit the caller gave
};

// Appends the bytes of `path` to `out`, at most `limit` of them; on failure `out` may hold a part.
FileReadResult ReadWholeFile(const std::string& path, std::string& out, size_t limit = SIZE_MAX);

}  // namespace qvn
