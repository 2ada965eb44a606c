/*
 * Reads a file into the caller's string in 64 KiB chunks, refusing a directory up front and
 * stopping once the bytes would pass the caller's limit; the read-failure path restores errno
 * after close.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qvn {

FileReadResult ReadWholeFile(const std::string& path, std::string& out, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileReadResult::OpenFailed;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return FileReadResult::OpenFailed;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      errno = err;
      return FileReadResult::ReadFailed;
    }
    if (n == 0) break;
    // A file of exactly `limit` bytes passes: the budget falls to 0 and the next read returns 0.
    if (static_cast<size_t>(n) > limit) {
      close(fd);
      return FileReadResult::TooLarge;
    }
    limit -= static_cast<size_t>(n);
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return FileReadResult::Ok;
}

}  // namespace qvn
