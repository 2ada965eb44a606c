#include "mailing/templates.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/file_io.h"
#include "base/settings.h"

namespace qvn {

std::string HeaderText;
std::string FooterText;
std::string InvalidFooterText;

namespace {

// The whole file; raises qvn::Error with the system's reason.
std::string ReadTemplateFile(const std::string& path) {
  std::string bytes;
  FileReadResult result = ReadWholeFile(path, bytes);
  if (result == FileReadResult::Ok) return bytes;
  std::string reason = strerror(errno);
  const char* what = result == FileReadResult::OpenFailed ? "Cannot open file \"" : "Cannot read file \"";
  throw Error(what + path + "\". " + reason);
}

void LoadTemplate(const char* name, std::string& text) {
  try {
    text = TemplateText(ReadTemplateFile(BaseDir + name));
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
