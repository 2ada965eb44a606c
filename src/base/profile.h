// A sectioned settings file ("ini": [section] lines, key=value lines) held in memory, read and changed
// the way QVNMD.ini and the language files expect, and saved back atomically.
// Not shared between threads: each user owns its own Profile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

class Profile {
 public:
  // Loads `path`. A missing file gives an empty profile; a file that exists but cannot be read
  // also gives an empty one, and Readable() tells the two apart.
  explicit Profile(std::string path);

  bool Readable() const { return readable_; }
  const std::string& Path() const { return path_; }

  // Section and key names match without regard to ASCII letter case. The value loses the spaces
  // and tabs around it and one enclosing pair of double or single quotes; at most 2047 characters.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
  bool HasKey(std::string_view section, std::string_view key) const;
  // The names of the section's keys, in file order (none when the section is missing).
  std::vector<std::string> Keys(std::string_view section) const;
  // The number at the start of the value (ParseProfileInteger); fallback when there is none.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;

  // Replaces the value of the key's line in place; adds a missing key at the end of its section and
  // a missing section at the end of the file. Other lines, comments included, stay as they are.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);

  // Writes the whole file with CR LF line ends through a temporary file beside it and a rename, so a
  // crash leaves the old or the new file, never a half-written one. A new file gets `create_mode`,
  // a rewritten one keeps its mode. Raises qvn::Error "Unable to write to <path>".
  void Save(mode_t create_mode) const;

 private:
  // Line index of the section's header, if present.
  std::optional<size_t> FindSection(std::string_view section) const;
  // Line index of the key inside the section starting at `header`, if present.
  std::optional<size_t> FindKey(size_t header, std::string_view key) const;
  size_t SectionEnd(size_t header) const;  // index of the line after the section's last line

  std::string path_;
  bool readable_ = true;
  std::vector<std::string> lines_;
};

// A number of a settings file as the reader takes it: after optional blanks and sign, the decimal
// digits, or hex digits after "0x", "0X" or "$", that lead the text; what follows them is ignored.
struct ProfileNumber {
  std::optional<int32_t> value;  // none: no leading digits, or beyond 32 bits
  bool overflow = false;         // there were digits, too many for 32 bits
  std::string_view rest;         // the text after the digits, blanks trimmed
};
ProfileNumber ParseProfileNumber(std::string_view text);
// Its value alone.
std::optional<int32_t> ParseProfileInteger(std::string_view text);

}  // namespace qvn
