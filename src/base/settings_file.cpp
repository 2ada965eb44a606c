/*
 * Reads QVNMD.ini keys and writes them back, with a record of what was passed over or changed. The
 * reader logs every section and key it is asked for in asked_ and collects notes on numbers it
 * could not take fully; Notes later compares the file's keys against that log to report unknown
 * keys. The writer compares each value with what the file would read back and calls Put only for
 * the differences, sorting the keys into missing_ or corrected_. Save writes nothing when both
 * lists are empty, and names those keys when the write fails.
 */
#include "base/settings_file.h"

#include "base/error.h"
#include "base/text.h"

namespace qvn {
namespace {

// The form used in every note and error list, e.g. "[Management] IdleDelay".
std::string Name(std::string_view section, std::string_view key) {
  return "[" + std::string(section) + "] " + std::string(key);
}

// A value the reader would change (spaces at an end, or enclosed in quotes) is written in quotes,
// so that a password such as " pw " survives the rewrite.
std::string Stored(const std::string& value) {
  // An empty value is written bare; it also keeps front() and back() from being called on an empty
  // string.
  if (value.empty()) return value;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // E.g. 'x' (quotes included) is written as "'x'", so the reader strips only the outer pair and
  // gets 'x' back.
  bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  return blank(value.front()) || blank(value.back()) || quoted ? "\"" + value + "\"" : value;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  // The separator goes only between names: {"a", "b"} gives "a, b".
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

}  // namespace

// Duplicates are kept; Notes only asks whether a pair occurs at all.
void SettingsReader::Asked(std::string_view section, std::string_view key) { asked_.emplace_back(section, key); }

std::string SettingsReader::Text(std::string_view section, std::string_view key, std::string_view fallback) {
  // Recorded even for text keys, so that a key that was read is never reported as unknown.
  Asked(section, key);
  return ini_.ReadString(section, key, fallback);
}

int32_t SettingsReader::Number(std::string_view section, std::string_view key, int32_t fallback) {
  Asked(section, key);
  // An absent key gives the fallback silently; a note is made only for a key that is present but
  // unusable.
  if (!ini_.HasKey(section, key)) return fallback;
  const std::string raw = ini_.ReadString(section, key, "");
  const ProfileNumber n = ParseProfileNumber(raw);
  const std::string shown = Name(section, key) + " = \"" + raw + "\"";
  // No value means either no leading digits ("abc") or a number beyond 32 bits; both are journaled
  // and the fallback is used.
  if (!n.value) {
    notes_.journaled.push_back("Warning. Settings. " + shown + (n.overflow ? " is too large" : " holds no number") +
                               "; the default " + std::to_string(fallback) + " is used");
    return fallback;
  }
  // E.g. "10s" reads as 10, with a note for --check only.
  if (!n.rest.empty())
    notes_.checked.push_back(shown + " is read as " + std::to_string(*n.value) +
                             ": the text after the number is ignored");
  return *n.value;
}

SettingsNotes SettingsReader::Notes() const {
  // Works on a copy, so calling Notes again does not add the unknown-key notes twice.
  SettingsNotes notes = notes_;
  std::vector<std::string> sections;
  for (const auto& [section, key] : asked_) {
    bool seen = false;
    // Sections are merged without regard to ASCII case, so a section read under two spellings is
    // scanned once.
    for (const std::string& s : sections) seen = seen || SameText(s, section);
    if (!seen) sections.push_back(section);
  }
  for (const std::string& section : sections) {
    // Only sections the reader asked about are scanned; keys in other sections are never reported.
    for (const std::string& key : ini_.Keys(section)) {
      bool known = false;
      for (const auto& [s, k] : asked_) known = known || (SameText(s, section) && SameText(k, key));
      if (!known) notes.checked.push_back(Name(section, key) + " is not a key the daemon knows; it is ignored");
    }
  }
  return notes;
}

void SettingsWriter::Put(std::string_view section, std::string_view key, const std::string& stored) {
  (ini_.HasKey(section, key) ? corrected_ : missing_).push_back(Name(section, key));
  ini_.WriteString(section, key, stored);
}

void SettingsWriter::Text(std::string_view section, std::string_view key, const std::string& value) {
  // Compares the text as the file reads it with the value, so an equal key is left exactly as
  // written.
  if (ini_.HasKey(section, key) && ini_.ReadString(section, key, "") == value) return;
  Put(section, key, Stored(value));
}

void SettingsWriter::Number(std::string_view section, std::string_view key, int32_t value) {
  // Compares the number the stored text reads as, not the text, so any spelling that reads as the
  // same value is kept.
  if (ini_.HasKey(section, key) && ParseProfileInteger(ini_.ReadString(section, key, "")) == value) return;
  Put(section, key, std::to_string(value));
}

void SettingsWriter::Save() const {
  // A complete file is never opened for writing.
  if (missing_.empty() && corrected_.empty()) return;
  try {
    ini_.Save(0600);
  } catch (const Error& e) {
    std::string keys;
    if (!missing_.empty()) keys = "missing keys: " + Joined(missing_);
    if (!corrected_.empty()) keys += (keys.empty() ? "" : "; ") + std::string("keys to correct: ") + Joined(corrected_);
    // The result has the form "<save error> (missing keys: [Mail] SMTPHost; keys to correct:
    // [Management] IdleDelay)".
    throw Error(std::string(e.what()) + " (" + keys + ")");
  }
}

}  // namespace qvn
