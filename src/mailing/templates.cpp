#include "mailing/templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/error.h"
#include "service/settings.h"

namespace qvn {

std::string HeaderText;
std::string FooterText;
std::string InvalidFooterText;

namespace {

// The whole file; raises qvn::Error with the system's reason.
std::string ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) throw Error("Cannot open file \"" + path + "\". " + strerror(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      throw Error("Cannot read file \"" + path + "\". " + strerror(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

void LoadTemplate(const char* name, std::string& text) {
  try {
    text = TemplateText(ReadWholeFile(BaseDir + name));
  } catch (const std::exception& e) {
    throw Error(std::string("Error proccessing ") + name + ". " + e.what());
  }
}

}  // namespace

std::string TemplateText(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 16);
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    text.append(bytes.substr(start, i - start)).append("\r\n");
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < bytes.size()) text.append(bytes.substr(start)).append("\r\n");
  return text;
}

void LoadTemplates() {
  LoadTemplate("qvnmdmailheader.txt", HeaderText);
  LoadTemplate("qvnmdmailfooter.txt", FooterText);
  LoadTemplate("qvnmdmailinvalidfooter.txt", InvalidFooterText);
}

}  // namespace qvn
