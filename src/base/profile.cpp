/*
 * Keeps a settings file as its unchanged lines and answers each lookup by scanning them: a section
 * runs from its "[name]" line to the next such line, and the first matching section and key win.
 * Writes edit single lines in memory and reach the disk only in Save, which writes a temporary
 * file beside the target and renames it over. ReadInteger parses through ParseProfileInteger,
 * which keeps only the value of ParseProfileNumber.
 */
#include "base/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/file_io.h"
#include "base/text.h"

namespace qvn {
namespace {

// Longest value ReadString returns, counted after its quotes are removed.
constexpr size_t kMaxValue = 2047;

// Names and values of a settings file lose their blanks and tabs only.
std::string_view TrimBlanks(std::string_view s) { return TrimChars(s, " \t"); }

// The name of a "[name]" line, or nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
  // A header missing its ']' still counts: "[Mail" names the section Mail.
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  size_t close = line.find(']');
  if (close != std::string_view::npos) line = line.substr(0, close);
  return TrimBlanks(line);
}

// The key of a "key=value" line, or nullopt when the line has no "=".
std::optional<std::string_view> KeyName(std::string_view line) {
  // The first '=' splits the line, so a value may itself hold '='; a comment line such as ";Tls=1"
  // yields the key ";Tls", which matches no plain key.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return TrimBlanks(line.substr(0, eq));
}

bool IsBlank(const std::string& line) { return TrimBlanks(line).empty(); }

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ProfileNumber ParseProfileNumber(std::string_view text) {
  ProfileNumber result;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  auto hex_digit = [&](size_t at) { return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); };
  // "0x" without a hex digit after it is the number 0 followed by text.
  bool hex = false;
  // A prefix counts only with a hex digit after it: "0xg" gives 0 with rest "xg", and "$" alone
  // gives no number.
  if (i < text.size() && text[i] == '$' && hex_digit(i + 1)) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && hex_digit(i + 2)) {
    hex = true;
    i += 2;
  }
  const size_t digits = i;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && std::isxdigit(static_cast<unsigned char>(c)))
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    else
      break;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Once the value passes 32 bits it is pinned to 2^32, so later digits cannot wrap it back into
    // range; "99999999999" sets overflow and gives no value.
    result.overflow = result.overflow || value > 0xFFFFFFFFull;
    if (result.overflow) value = 0xFFFFFFFFull + 1;  // keeps the sum from wrapping; the number is refused
  }
  result.rest = TrimBlanks(text.substr(i));
  if (i == digits || result.overflow) return result;
  if (hex) {
    // Eight hex digits are a 32-bit pattern: $FFFFFFFF is -1.
    int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(value));
    // Negation works on the 32-bit pattern: "-$10" gives -16, "$FFFFFFFF" gives -1, and
    // "-$80000000" stays -2147483648.
    result.value = negative ? static_cast<int32_t>(0u - static_cast<uint32_t>(bits)) : bits;
  } else if (value > (negative ? 2147483648ull : 2147483647ull)) {
    result.overflow = true;
  } else {
    result.value = static_cast<int32_t>(negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value));
  }
  return result;
}

std::optional<int32_t> ParseProfileInteger(std::string_view text) { return ParseProfileNumber(text).value; }

Profile::Profile(std::string path) : path_(std::move(path)) {
  std::string text;
  // A failed read leaves no lines; only ENOENT keeps the profile readable, so a file that exists
  // but cannot be read makes WriteSettings refuse to save.
  if (ReadWholeFile(path_, text) == FileReadResult::Ok) {
    lines_ = SplitLines(text);
  } else {
    readable_ = errno == ENOENT;
  }
}

// Lines above the first header belong to no section, and later copies of a repeated section are
// never seen.
std::optional<size_t> Profile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    auto name = SectionName(lines_[i]);
    if (name && SameText(*name, section)) return i;
  }
  return std::nullopt;
}

size_t Profile::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && !SectionName(lines_[i])) ++i;
  return i;
}

std::optional<size_t> Profile::FindKey(size_t header, std::string_view key) const {
  size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    auto name = KeyName(lines_[i]);
    if (name && SameText(*name, key)) return i;
  }
  return std::nullopt;
}

std::string Profile::ReadString(std::string_view section, std::string_view key, std::string_view fallback) const {
  auto header = FindSection(section);
  if (!header) return std::string(fallback);
  auto line = FindKey(*header, key);
  if (!line) return std::string(fallback);
  std::string_view value = TrimBlanks(std::string_view(lines_[*line]).substr(lines_[*line].find('=') + 1));
  // Quotes come off only as a matching pair at both ends: "a" in double quotes gives a, while a
  // mixed pair or a lone quote stays as written.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value.substr(0, kMaxValue));
}

bool Profile::HasKey(std::string_view section, std::string_view key) const {
  auto header = FindSection(section);
  return header && FindKey(*header, key);
}

std::vector<std::string> Profile::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  auto header = FindSection(section);
  if (!header) return keys;
  for (size_t i = *header + 1; i < SectionEnd(*header); ++i)
    if (auto name = KeyName(lines_[i]); name && !name->empty() && name->front() != ';' && name->front() != '#')
      keys.emplace_back(*name);
  return keys;
}

int32_t Profile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  if (!HasKey(section, key)) return fallback;
  return ParseProfileInteger(ReadString(section, key, "")).value_or(fallback);
}

void Profile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  auto header = FindSection(section);
  if (!header) {
    if (!lines_.empty() && !IsBlank(lines_.back())) lines_.emplace_back();
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(std::string(key) + "=" + std::string(value));
    return;
  }
  if (auto line = FindKey(*header, key)) {
    // The key keeps its spelling from the file, so "IDLEDELAY = 5" becomes "IDLEDELAY=7"; the
    // blanks around the old value go.
    std::string name(*KeyName(lines_[*line]));
    lines_[*line] = name + "=" + std::string(value);
    return;
  }
  // After the section's last non-blank line, so the blank line before the next section stays.
  size_t at = SectionEnd(*header);
  while (at > *header + 1 && IsBlank(lines_[at - 1])) --at;
  // With "[A]", "x=1", "", "[B]" the end is 3, the blank line steps it back to 2, and the new key
  // lands right after "x=1".
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::string(key) + "=" + std::string(value));
}

void Profile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void Profile::Save(mode_t create_mode) const {
  const Error failure("Unable to write to " + path_);
  // A settings file that is a symbolic link is rewritten where it points, and stays a link.
  std::string target = path_;
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path_.c_str(), resolved)) target = resolved;
  }
  mode_t mode = create_mode;
  bool exists = stat(target.c_str(), &st) == 0;
  if (exists) {
    // A read-only file is the administrator saying "do not rewrite", even to root.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 || access(target.c_str(), W_OK) != 0) throw failure;
    mode = st.st_mode & 07777;
  }

  std::string text;
  for (const std::string& line : lines_) text.append(line).append("\r\n");

  // The temporary file sits in the target's directory, so the rename stays on one filesystem and
  // replaces the target in one step.
  std::string temp = target + ".tmp-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw failure;
  // mkostemp creates the file for its owner alone; fchmod gives it the mode the target will have.
  bool ok = fchmod(fd, mode) == 0;
  if (ok && exists && geteuid() == 0) {
    // Root rewriting an operator's file keeps its owner; failing to do so is not worth refusing.
    int ignored = fchown(fd, st.st_uid, st.st_gid);
    (void)ignored;
  }
  ok = ok && WriteAll(fd, text) && fsync(fd) == 0;
  // close runs even after a failed write, and its own failure fails the save.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    // Any failure removes the temporary file; the target is untouched until the rename succeeds.
    unlink(temp.c_str());
    throw failure;
  }
}

}  // namespace qvn
