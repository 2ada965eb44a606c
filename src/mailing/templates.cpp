/*
 * Loads the three letter templates from BaseDir into shared read-only strings, turns every line
 * break into CR LF and journals lines that are too long for mail. Each template is read whole and
 * refused above kMaxTemplateBytes. It is then converted by TemplateText, stored in its global only
 * on success, and checked line by line.
 */
#include "mailing/templates.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/file_io.h"
#include "base/journal.h"
#include "base/settings.h"

namespace qvn {

// Empty rather than null until loaded, so dereferencing one before LoadTemplates yields an empty
// text.
TLetterBody::Text HeaderText = std::make_shared<const std::string>();
TLetterBody::Text FooterText = std::make_shared<const std::string>();
TLetterBody::Text InvalidFooterText = std::make_shared<const std::string>();

namespace {

// RFC 5321 limits a line to 1000 octets with its CR LF; the gateway cuts a line after 2045.
constexpr size_t kMaxMailLine = 998;
constexpr size_t kCutLine = 2045;

// The whole file; raises qvn::Error with the system's reason.
std::string ReadTemplateFile(const std::string& path) {
  std::string bytes;
  FileReadResult result = ReadWholeFile(path, bytes, kMaxTemplateBytes);
  if (result == FileReadResult::Ok) return bytes;
  if (result == FileReadResult::TooLarge)
    throw Error("The file \"" + path + "\" is larger than " + std::to_string(kMaxTemplateBytes) +
                " bytes (1 MiB), the most a template may have.");
  std::string reason = strerror(errno);
  const char* what = result == FileReadResult::OpenFailed ? "Cannot open file \"" : "Cannot read file \"";
  throw Error(what + path + "\". " + reason);
}

// A line longer than a mail line may be is still sent; the operator hears of it once, here.
void WarnLongLines(const char* name, const std::string& text) {
  size_t number = 1;
  // Counts only lines ended by CR LF, which TemplateText guarantees, and numbers them from 1. A
  // 1200-octet line gets a warning; a 2100-octet line also gets the note about the cut.
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2, ++number) {
    size_t length = end - start;
    if (length <= kMaxMailLine) continue;
    WriteJournal("Warning. Template " + std::string(name) + " line " + std::to_string(number) + " has " +
                 std::to_string(length) + " octets: a mail server may refuse or break a line over " +
                 std::to_string(kMaxMailLine) + " octets" +
                 (length > kCutLine ? "; the letter carries its first " + std::to_string(kCutLine) : std::string()));
  }
}

void LoadTemplate(const char* name, TLetterBody::Text& text) {
  try {
    // The global is replaced only after the read and the conversion succeed, so a failing file
    // leaves the previous text in place.
    text = std::make_shared<const std::string>(TemplateText(ReadTemplateFile(BaseDir + name)));
  } catch (const std::exception& e) {
    throw Error(std::string("Error proccessing ") + name + ". " + e.what());
  }
  WarnLongLines(name, *text);
}

}  // namespace

std::string TemplateText(std::string_view bytes) {
  // Without a NUL, find gives npos and substr keeps every byte.
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string text;
  // Leaves room for the CRs added where lines end in a bare LF.
  text.reserve(bytes.size() + bytes.size() / 16);
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    text.append(bytes.substr(start, i - start)).append("\r\n");
    // CR LF counts as one break, so "a\rb\n\nc" becomes "a", "b", an empty line and "c", each
    // followed by CR LF.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A last line without a break still gets CR LF; a text that ends in a break adds nothing here.
  if (start < bytes.size()) text.append(bytes.substr(start)).append("\r\n");
  return text;
}

void LoadTemplates() {
  LoadTemplate("qvnmdmailheader.txt", HeaderText);
  LoadTemplate("qvnmdmailfooter.txt", FooterText);
  LoadTemplate("qvnmdmailinvalidfooter.txt", InvalidFooterText);
}

}  // namespace qvn
