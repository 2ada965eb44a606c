// How QVNMD.ini is read and written back: the reader takes numbers the way the file's users
// expect (the leading digits) and notes what it had to pass over; the writer changes only keys
// that are missing or would read differently, so a complete file is never rewritten. Each object
// is used by the one thread that made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/profile.h"
#include "base/settings.h"

namespace qvn {

class SettingsReader {
 public:
  explicit SettingsReader(const Profile& ini) : ini_(ini) {}

  std::string Text(std::string_view section, std::string_view key, std::string_view fallback);
  // The value's leading number; a value without one (or beyond 32 bits) gives `fallback` and a
  // journaled note, text after the number a note for --check.
  int32_t Number(std::string_view section, std::string_view key, int32_t fallback);

  // The notes so far, with every key the file holds in a section read from but that was never
  // asked for (a misspelt key, most likely).
  SettingsNotes Notes() const;

 private:
  void Asked(std::string_view section, std::string_view key);

  const Profile& ini_;
  std::vector<std::pair<std::string, std::string>> asked_;  // in reading order
  SettingsNotes notes_;
};

class SettingsWriter {
 public:
  explicit SettingsWriter(Profile& ini) : ini_(ini) {}

  void Text(std::string_view section, std::string_view key, const std::string& value);
  void Number(std::string_view section, std::string_view key, int32_t value);

  // Saves the file when a key was added or changed (mode 0600 when new). Raises qvn::Error
  // "Unable to write to <path>" followed by the keys it had to add or correct.
  void Save() const;

 private:
  void Put(std::string_view section, std::string_view key, const std::string& stored);

  Profile& ini_;
  std::vector<std::string> missing_, corrected_;  // "[section] key"
};

}  // namespace qvn
