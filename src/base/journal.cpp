#include "base/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/settings.h"

namespace qvn {
namespace {

std::mutex JournalLock;
int JournalFd = -1;  // guarded by JournalLock; open until the process ends

// The path as the operator must look for it: a relative name resolves against the working directory.
std::string FullPath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

void OpenJournal() {
  const std::string& path = gSettings.FileName;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    int err = errno;
    throw Error("Error. Creating journal file. Cannot open file \"" + FullPath(path) + "\". " + strerror(err));
  }
  // Other processes may read the journal but not write it: a second daemon is refused here.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    std::string why = err == EWOULDBLOCK ? "The file is in use by another process" : strerror(err);
    throw Error("Error. Creating journal file. Cannot open file \"" + FullPath(path) + "\". " + why);
  }
  std::lock_guard<std::mutex> lock(JournalLock);
  if (JournalFd >= 0) close(JournalFd);
  JournalFd = fd;
}

void WriteJournal(std::string_view message) {
  std::lock_guard<std::mutex> lock(JournalLock);
  if (JournalFd < 0) return;
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  char stamp[40];
  int n =
      snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d.%03d> ", local.tm_mday, local.tm_mon + 1,
               local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  std::string line;
  line.reserve(n + message.size() + 2);
  line.append(stamp, n).append(message).append("\r\n");
  // One write per line: with O_APPEND the line lands whole at the end, even with readers rotating it.
  ssize_t ignored = write(JournalFd, line.data(), line.size());
  (void)ignored;
}

}  // namespace qvn
