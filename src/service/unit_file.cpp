#include "service/unit_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/error.h"

namespace qvn {
namespace {

constexpr const char* kUnitName = "QVNMDService.service";

std::string UnitPath() { return UnitDir() + "/" + kUnitName; }

// One word of ExecStart=: quoted when needed; "%" and "$" are systemd's own and are doubled.
std::string UnitWord(const std::string& word) {
  bool plain = !word.empty();
  std::string body;
  for (char c : word) {
    if (c == '%' || c == '$') body += c;
    if (c == '"' || c == '\\') body += '\\';
    body += c;
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("/._-+:@,=", c) != nullptr;
    plain = plain && safe;
  }
  return plain ? word : "\"" + body + "\"";
}

[[noreturn]] void Fail(int err) { throw Error(std::strerror(err)); }

}  // namespace

std::string UnitDir() {
  const char* dir = std::getenv("QVNMD_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string UnitText(const std::string& program, const std::string& base_dir) {
  std::string exec = UnitWord(program);
  if (!base_dir.empty()) exec += " --base-dir " + UnitWord(base_dir);
  // A stop lets the worker finish the batch in progress, however long it takes: a kill half-way
  // would leave sent letters unrecorded, and they would go out again.
  return "[Unit]\nDescription=QVN Mail Daemon\n\n"
         "[Service]\nType=notify\nExecStart=" +
         exec +
         "\nTimeoutStopSec=infinity\n\n"
         "[Install]\nWantedBy=multi-user.target\n";
}

void InstallUnit(const std::string& base_dir) {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Fail(ec.value());
  std::string text = UnitText(program.string(), base_dir);
  std::string path = UnitPath();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail(errno);
  ssize_t n = write(fd, text.data(), text.size());
  int err = n < 0 ? errno : EIO;
  if (close(fd) != 0 && n == static_cast<ssize_t>(text.size())) {
    err = errno;
    n = -1;
  }
  if (n != static_cast<ssize_t>(text.size())) {
    unlink(path.c_str());  // never leave a half-written unit behind
    Fail(err);
  }
}

void UninstallUnit() {
  if (unlink(UnitPath().c_str()) != 0) Fail(errno);
}

}  // namespace qvn
