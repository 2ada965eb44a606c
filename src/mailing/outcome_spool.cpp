#include "mailing/outcome_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/journal.h"
#include "base/settings.h"

namespace qvn {
namespace {

std::mutex gLock;
std::set<std::string> gLoaded;  // guarded by gLock: spool files whose lines this process holds
std::atomic<bool> gLost{false};

uint32_t Crc32(std::string_view text) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : text) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// "sent <id> <code> <address>" or "refused <id> <code> <address>".
std::string Body(const Outcome& outcome) {
  std::string address = outcome.address;
  std::erase_if(address, [](char c) { return c == '\r' || c == '\n'; });
  return std::string(outcome.sent ? "sent " : "refused ") + std::to_string(outcome.id) + " " +
         std::to_string(outcome.code) + " " + address;
}

// The body after its check: eight hex digits of its CRC-32 and a space.
std::string Line(const Outcome& outcome) {
  const std::string body = Body(outcome);
  char check[9];
  std::snprintf(check, sizeof check, "%08x", Crc32(body));
  return std::string(check) + " " + body + "\r\n";
}

bool HasCheck(std::string_view line) {
  if (line.size() < 9 || line[8] != ' ') return false;
  for (size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  return true;
}

bool ParseNumber(std::string_view& rest, int32_t& out) {
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + space, out);
  if (error != std::errc() || end != rest.data() + space) return false;
  rest.remove_prefix(space + 1);
  return true;
}

bool ParseBody(std::string_view line, Outcome& outcome) {
  if (line.starts_with("sent ")) {
    outcome.sent = true;
    line.remove_prefix(5);
  } else if (line.starts_with("refused ")) {
    outcome.sent = false;
    line.remove_prefix(8);
  } else {
    return false;
  }
  if (!ParseNumber(line, outcome.id) || !ParseNumber(line, outcome.code) || line.empty()) return false;
  outcome.address = std::string(line);
  return true;
}

std::string SystemError(const std::string& what, const std::string& path, int error) {
  if (error == ELOOP) return what + " " + path + ": it is a symbolic link, which the daemon does not follow";
  return what + " " + path + ": " + std::strerror(error);
}

// Opens for writing without following a symbolic link. Raises qvn::Error.
int OpenForWrite(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
  if (fd < 0) throw Error(SystemError("Cannot open", path, errno));
  return fd;
}

// Writes all of `text` and syncs; closes `fd` either way. Raises qvn::Error.
void WriteAndSync(int fd, const std::string& path, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = n < 0 ? errno : ENOSPC;
      close(fd);
      throw Error(SystemError("Cannot write", path, saved));
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  if (!synced) throw Error(SystemError("Cannot sync", path, saved));
}

void Append(const std::string& path, const std::string& text) {
  WriteAndSync(OpenForWrite(path, O_APPEND), path, text);
}

// Replaces the file whole: a crash leaves either the old file or the new one, never a part.
void Replace(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  WriteAndSync(OpenForWrite(temporary, O_TRUNC), temporary, text);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    throw Error(SystemError("Cannot replace", path, saved));
  }
  // The rename itself must reach the disk too.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) {
    const int saved = errno;
    if (dir >= 0) close(dir);
    throw Error(SystemError("Cannot sync", folder, saved));
  }
  close(dir);
}

// The whole file, read without following a symbolic link; false when there is none.
bool ReadSpool(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw Error(SystemError("Cannot read", path, errno));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      throw Error(SystemError("Cannot read", path, saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string Describe(const Outcome& outcome) {
  return "ID: " + std::to_string(outcome.id) + " " + outcome.address +
         (outcome.sent ? " sent" : " refused " + std::to_string(outcome.code));
}

// Journals and prints each outcome that could not be kept, and remembers that some were lost.
void ReportLost(const std::vector<Outcome>& lost, const std::string& reason) {
  if (lost.empty()) return;
  gLost = true;
  std::vector<std::string> lines = {"Error. Cannot keep " + std::to_string(lost.size()) +
                                    " results for the next start: " + reason};
  for (const Outcome& outcome : lost) lines.push_back("Result lost. " + Describe(outcome));
  for (const std::string& line : lines) {
    WriteJournal(line);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

std::string OutcomeSpoolPath() { return BaseDir + "QVNMD.outcomes"; }

std::string RejectedSpoolPath(const std::string& spoolPath) { return spoolPath + ".rejected"; }

std::vector<Outcome> LoadSpooledOutcomes(const std::string& path) {
  std::string text;
  if (!ReadSpool(path, text)) return {};
  // Each line ends with its line break; text after the last one is a line the writer never finished.
  std::vector<std::string> lines;
  bool cut = false;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      cut = true;
      break;
    }
    lines.push_back(text.substr(start, end - start));
    if (lines.back().ends_with('\r')) lines.back().pop_back();
    start = end + 1;
  }
  bool checked = false;
  for (const std::string& line : lines) checked = checked || HasCheck(line);

  std::vector<Outcome> outcomes;
  std::set<std::string> seen;
  std::string unreadable;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    const std::string number = std::to_string(i + 1);
    std::string_view body = line;
    const char* fault = nullptr;
    if (cut && i + 1 == lines.size()) {
      fault = "it is cut short";
    } else if (checked && !HasCheck(line)) {
      fault = "it carries no check";
    } else if (checked) {
      body.remove_prefix(9);
      if (std::strtoul(line.substr(0, 8).c_str(), nullptr, 16) != Crc32(body)) fault = "its check does not match";
    }
    Outcome outcome;
    if (!fault && !ParseBody(body, outcome)) fault = "it names no outcome";
    if (fault) {
      WriteJournal("Unreadable line " + number + " in " + path + " skipped: " + fault);
      unreadable += line + "\r\n";
      continue;
    }
    if (!seen.insert(std::string(body)).second) {
      WriteJournal("Repeated line " + number + " in " + path + " skipped");
      continue;
    }
    outcome.kept = true;
    outcomes.push_back(std::move(outcome));
  }
  if (!unreadable.empty()) {
    try {
      Append(RejectedSpoolPath(path), unreadable);
    } catch (const std::exception& e) {
      WriteJournal(std::string("Error. QVN Thread: ") + e.what());
    }
  }
  std::lock_guard<std::mutex> guard(gLock);
  gLoaded.insert(path);
  return outcomes;
}

void RemoveSpool(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    WriteJournal("Error. QVN Thread: " + SystemError("Cannot remove", path, errno));
}

size_t KeepOutcomes(const std::string& path, const std::vector<Outcome>& unrecorded) {
  std::vector<Outcome> spool, rejected;
  for (const Outcome& outcome : unrecorded) (outcome.kept && outcome.declined ? rejected : spool).push_back(outcome);

  // Carried once already and refused again by a database that answered: another stop would carry
  // it for ever. It waits in the .rejected file for the operator instead.
  if (!rejected.empty()) {
    const std::string aside = RejectedSpoolPath(path);
    std::string text;
    for (const Outcome& outcome : rejected) text += Line(outcome);
    try {
      Append(aside, text);
      for (const Outcome& outcome : rejected)
        WriteJournal("Result set aside in " + aside + ": the database refused it again. " + Describe(outcome));
    } catch (const std::exception& e) {
      WriteJournal(std::string("Error. QVN Thread: ") + e.what());
      spool.insert(spool.end(), rejected.begin(), rejected.end());
    }
  }

  bool loaded;
  {
    std::lock_guard<std::mutex> guard(gLock);
    loaded = gLoaded.erase(path) > 0;
  }
  if (spool.empty()) {
    if (loaded) RemoveSpool(path);  // what it held is recorded or set aside
    return 0;
  }
  std::string text;
  for (const Outcome& outcome : spool) text += Line(outcome);
  try {
    // A file this process has not read (it could not be) keeps its lines: the new ones are added.
    if (loaded || access(path.c_str(), F_OK) != 0) {
      Replace(path, text);
    } else {
      Append(path, text);
    }
    return spool.size();
  } catch (const std::exception& e) {
    // The loaded file is still there as it was: its outcomes are not lost.
    std::vector<Outcome> lost;
    for (const Outcome& outcome : spool)
      if (!(loaded && outcome.kept)) lost.push_back(outcome);
    ReportLost(lost, e.what());
    return spool.size() - lost.size();
  }
}

bool OutcomesLost() { return gLost; }

}  // namespace qvn
