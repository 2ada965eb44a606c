#include "base/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include "base/text.h"

namespace qvn {
namespace {

std::mutex JournalLock;
// All guarded by JournalLock.
int JournalFd = -1;  // open until the process ends
std::string JournalPath;
long LostLines = 0;      // lines refused since the last one written
std::string LostReason;  // why the first of them was refused
JournalTroubleHook TroubleHook;
JournalForwarder Forwarder;

// The path as the operator must look for it: a relative name resolves against the working directory.
std::string FullPath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The message with CR and LF made visible, so that no text from outside can start a line of its own.
void AppendEscaped(std::string& line, std::string_view message) {
  for (char c : message) {
    if (c == '\r')
      line += "\\r";
    else if (c == '\n')
      line += "\\n";
    else
      line += c;
  }
}

// Writes the whole line or nothing: a piece a full disk let through is cut off again, so the next
// line starts on a line of its own. Returns 0 or the reason's errno.
int WriteWhole(int fd, const std::string& line) {
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      if (written > 0) {
        off_t end = lseek(fd, 0, SEEK_CUR);  // with O_APPEND, the end of the torn piece
        if (end >= off_t(written)) {
          int ignored = ftruncate(fd, end - off_t(written));  // failing, the piece stays
          (void)ignored;
        }
      }
      return err;
    }
    written += size_t(n);
  }
  return 0;
}

// Writes one line to the open file; JournalLock is held. Returns the journal's own trouble to
// report (writing failed, or works again), or nothing.
std::string WriteLine(std::string_view message) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  char stamp[40];
  int n =
      snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d.%03d> ", local.tm_mday, local.tm_mon + 1,
               local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  std::string line;
  line.reserve(2 * n + message.size() + 100);
  if (LostLines > 0) {
    line.append(stamp, n).append("Error. Journal. " + std::to_string(LostLines) +
                                 " lines were not written: " + LostReason + "\r\n");
  }
  line.append(stamp, n);
  AppendEscaped(line, message);
  line.append("\r\n");
  // One write per line: with O_APPEND the line lands whole at the end, even with readers rotating it.
  int err = WriteWhole(JournalFd, line);
  if (err != 0) {
    if (LostLines++ > 0) return "";
    LostReason = strerror(err);
    return "Error. Journal. Cannot write to \"" + JournalPath + "\": " + LostReason +
           ". Lines are lost until writing works again.";
  }
  if (LostLines == 0) return "";
  std::string works = "Journal writing works again; " + std::to_string(LostLines) + " lines were lost.";
  LostLines = 0;
  return works;
}

bool Mentions(std::string_view text, std::string_view word) { return LowerAscii(text).find(word) != std::string::npos; }

}  // namespace

int JournalPriority(std::string_view message) {
  if (Mentions(message, "error") || Mentions(message, "fatal")) return 3;
  if (Mentions(message, "warning")) return 4;
  return 6;
}

void SetJournalForwarder(JournalForwarder forwarder) {
  std::lock_guard<std::mutex> lock(JournalLock);
  Forwarder = std::move(forwarder);
}

void SetJournalTroubleHook(JournalTroubleHook hook) {
  std::lock_guard<std::mutex> lock(JournalLock);
  TroubleHook = std::move(hook);
}

namespace {

// Opens the journal file for appending and takes its lock. A file created here gets 0640 whatever
// the umask, so that the adm group may read it. Raises qvn::Error.
int OpenJournalFile(const std::string& path) {
  auto failed = [&](const std::string& why) {
    return Error("Error. Creating journal file. Cannot open file \"" + FullPath(path) + "\". " + why);
  };
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw failed(strerror(errno));
  if (created) fchmod(fd, 0640);  // failing, the file keeps what the umask left: still usable
  // Other processes may read the journal but not write it: a second daemon is refused here.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    throw failed(err == EWOULDBLOCK ? "The file is in use by another process" : strerror(err));
  }
  return fd;
}

}  // namespace

void OpenJournal() {
  const std::string& path = gSettings.FileName;
  int fd = OpenJournalFile(path);
  std::lock_guard<std::mutex> lock(JournalLock);
  if (JournalFd >= 0) close(JournalFd);
  JournalFd = fd;
  JournalPath = FullPath(path);
  LostLines = 0;
  LostReason.clear();
}

void ReopenJournal() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(JournalLock);
    if (JournalFd < 0) return;
    // The file was not renamed: it stays open (a second open could not take the lock we hold).
    struct stat open_file, named_file;
    if (fstat(JournalFd, &open_file) == 0 && stat(gSettings.FileName.c_str(), &named_file) == 0 &&
        open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino)
      return;
    try {
      int fd = OpenJournalFile(gSettings.FileName);
      close(JournalFd);
      JournalFd = fd;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty())
    WriteJournal("Error. Journal. Cannot reopen the journal; writing on to the file that was open. " + failure);
}

void WriteJournal(std::string_view message) { WriteJournal(message, JournalFields{}); }

void WriteJournal(std::string_view message, const JournalFields& fields) {
  std::string trouble;
  JournalTroubleHook hook;
  JournalForwarder forward;
  std::string shown;  // the message as the file shows it, for the forwarder
  {
    std::lock_guard<std::mutex> lock(JournalLock);
    forward = Forwarder;
    if (forward) AppendEscaped(shown, message);
    if (JournalFd >= 0) {
      trouble = WriteLine(message);
      if (!trouble.empty()) hook = TroubleHook;
    }
  }
  if (forward) {
    JournalFields resolved = fields;
    if (resolved.priority == 0) resolved.priority = JournalPriority(message);
    forward(shown, resolved);
  }
  if (trouble.empty()) return;
  // Standard error is what systemd keeps when the journal file is what failed.
  std::fprintf(stderr, "%s\n", trouble.c_str());
  std::fflush(stderr);
  if (hook) hook(trouble);
}

}  // namespace qvn
