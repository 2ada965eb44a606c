#include "mailing/outcome_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/error.h"
#include "base/file_io.h"
#include "base/journal.h"
#include "base/settings.h"
#include "base/text.h"

namespace qvn {
namespace {

// "sent <id> <code> <address>" or "refused <id> <code> <address>".
std::string Line(const Outcome& outcome) {
  std::string address = outcome.address;
  std::erase_if(address, [](char c) { return c == '\r' || c == '\n'; });
  return std::string(outcome.sent ? "sent " : "refused ") + std::to_string(outcome.id) + " " +
         std::to_string(outcome.code) + " " + address + "\r\n";
}

bool ParseNumber(std::string_view& rest, int32_t& out) {
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + space, out);
  if (error != std::errc() || end != rest.data() + space) return false;
  rest.remove_prefix(space + 1);
  return true;
}

bool ParseLine(std::string_view line, Outcome& outcome) {
  if (line.starts_with("sent ")) {
    outcome.sent = true;
    line.remove_prefix(5);
  } else if (line.starts_with("refused ")) {
    outcome.sent = false;
    line.remove_prefix(8);
  } else {
    return false;
  }
  if (!ParseNumber(line, outcome.id) || !ParseNumber(line, outcome.code)) return false;
  outcome.address = std::string(line);
  return true;
}

}  // namespace

std::string OutcomeSpoolPath() { return BaseDir + "QVNMD.outcomes"; }

void SpoolOutcomes(const std::string& path, const std::vector<Outcome>& outcomes) {
  if (outcomes.empty()) return;
  std::string text;
  for (const Outcome& outcome : outcomes) text += Line(outcome);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Cannot open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      close(fd);
      throw Error("Cannot write " + path + ": " + std::strerror(saved));
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  if (!synced) throw Error("Cannot sync " + path + ": " + std::strerror(saved));
}

std::vector<Outcome> LoadSpooledOutcomes(const std::string& path) {
  std::string text;
  switch (ReadWholeFile(path, text)) {
    case FileReadResult::Ok:
      break;
    case FileReadResult::OpenFailed:
      if (errno == ENOENT) return {};
      [[fallthrough]];
    case FileReadResult::ReadFailed:
      throw Error("Cannot read " + path + ": " + std::strerror(errno));
    case FileReadResult::TooLarge:
      throw Error("Cannot read " + path + ": the file is too large");
  }
  std::vector<Outcome> outcomes;
  const std::vector<std::string> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    Outcome outcome;
    if (ParseLine(lines[i], outcome)) {
      outcomes.push_back(std::move(outcome));
    } else {
      WriteJournal("Unreadable line " + std::to_string(i + 1) + " in " + path + " skipped");
    }
  }
  return outcomes;
}

}  // namespace qvn
