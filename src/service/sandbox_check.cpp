/*
 * Finds the installed unit file and its drop-ins, gathers their ReadWritePaths= in order, and
 * warns for each folder the daemon writes to that no gathered path covers. Both sides go through
 * Folder, so the comparison is between normalised absolute strings. A folder left empty, as when
 * there is no local SQLite file, is not checked.
 */
#include "service/sandbox_check.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/settings.h"
#include "base/text.h"
#include "db/database.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// The unit's names: the packaged one and the alias the service is known by.
constexpr const char* kUnitNames[] = {"qvnmd.service", "QVNMDService.service"};

std::vector<std::string> UnitFolders() {
  // A non-empty QVNMD_UNIT_DIR replaces the systemd folders entirely; an empty one is ignored.
  const char* dir = std::getenv("QVNMD_UNIT_DIR");
  if (dir && *dir) return {dir};
  return {"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"};
}

// A folder as the unit names it: lexically normal, no trailing "/"; a relative path counts from
// "/", the working folder of a service.
std::string Folder(const std::string& path) {
  // For example "var/log/qvn/" becomes "/var/log/qvn"; the size guard below keeps "/" itself
  // intact.
  fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path("/") / path;
  std::string f = p.lexically_normal().string();
  while (f.size() > 1 && f.ends_with('/')) f.pop_back();
  return f;
}

bool Covers(const std::string& writable, const std::string& folder) {
  // A path covers itself and everything below it; appending "/" keeps "/var/qvn" from covering
  // "/var/qvnmd", and "/" covers every folder.
  return folder == writable || folder.starts_with(writable == "/" ? writable : writable + "/");
}

// The words of a unit setting's value; a word may be enclosed in double quotes.
std::vector<std::string> Words(std::string_view value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size()) break;
    std::string word;
    // Quotes are not escaped, and an unclosed quote takes the rest of the value: `-/a "/b c"`
    // gives "-/a" and "/b c".
    if (value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) word += value[i];
      ++i;
    } else {
      for (; i < value.size() && value[i] != ' ' && value[i] != '\t'; ++i) word += value[i];
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace

std::vector<std::string> InstalledUnitFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const std::string& dir : UnitFolders()) {
    for (const char* name : kUnitNames) {
      const std::string path = dir + "/" + name;
      // Only the first regular file found is kept. Folders are searched in UnitFolders order, and
      // within each folder qvnmd.service comes before the alias.
      if (files.empty() && fs::is_regular_file(path, ec)) files.push_back(path);
    }
  }
  if (files.empty()) return files;
  // Drop-ins of either name, in the order systemd applies them: by file name.
  std::vector<fs::path> dropins;
  // Drop-ins are gathered from every folder and under both names, even when the unit came from
  // only one; a missing .d folder sets ec and yields no entries.
  for (const std::string& dir : UnitFolders())
    for (const char* name : kUnitNames)
      for (const fs::directory_entry& e : fs::directory_iterator(dir + "/" + name + ".d", ec))
        if (e.path().extension() == ".conf") dropins.push_back(e.path());
  std::sort(dropins.begin(), dropins.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const fs::path& p : dropins) files.push_back(p.string());
  return files;
}

std::vector<std::string> ReadWritePaths(const std::vector<std::string>& unit_files) {
  std::vector<std::string> paths;
  for (const std::string& file : unit_files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::string_view text = TrimChars(line, " \t\r");
      if (!text.starts_with("ReadWritePaths=")) continue;
      text.remove_prefix(std::string_view("ReadWritePaths=").size());
      if (TrimChars(text, " \t").empty()) paths.clear();  // an empty assignment resets the list
      for (std::string word : Words(text)) {
        while (!word.empty() && (word.front() == '-' || word.front() == '+')) word.erase(0, 1);
        if (!word.empty()) paths.push_back(Folder(word));
      }
    }
  }
  return paths;
}

void CheckUnitSandbox(Checklist& list) {
  const std::vector<std::string> units = InstalledUnitFiles();
  if (units.empty()) return;
  const std::vector<std::string> writable = ReadWritePaths(units);
  const std::string sqlite = db::LocalDatabaseFile(gSettings.TNS);
  const std::pair<std::string, std::string> folders[] = {
      {Folder(BaseDir), "the base folder (settings, outcomes kept for the database)"},
      {Folder(fs::path(gSettings.FileName).parent_path().string()), "the journal's folder"},
      {sqlite.empty() ? "" : Folder(fs::path(sqlite).parent_path().string()), "the SQLite database's folder"},
  };
  for (const auto& [folder, what] : folders) {
    if (folder.empty()) continue;
    bool covered = false;
    // One covering entry is enough; the order of entries matters only through an empty assignment,
    // which clears the list.
    for (const std::string& w : writable) covered = covered || Covers(w, folder);
    if (!covered)
      list.Warn("sandbox",
                folder + " (" + what + ") is not among ReadWritePaths= of " + units.front() +
                    ", so the service may not write there",
                "add it to ReadWritePaths= in a drop-in (systemctl edit qvnmd), or move the file.");
  }
}

}  // namespace qvn
