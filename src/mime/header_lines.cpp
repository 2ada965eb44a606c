/*
 * Formats the values of a message's header lines and appends them to Lines. AddAddressHeader cuts
 * a list into items with NextListItem, splits each with ParseMailbox and writes the display name
 * either quoted or as one encoded-word. AddTextHeader does the same choice for a whole value. Both
 * run Converted first, so the 8-bit test sees the converted text. FormatMailDate and MakeMessageId
 * build the Date and Message-ID values on their own.
 */
#include "mime/header_lines.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "base/text.h"
#include "mime/encoders.h"

namespace qvn::mime {
namespace {

std::string_view TrimSpaces(std::string_view s) { return TrimChars(s, " "); }

// The next item of an address list: up to and including the first "," or ";" outside quotes ("" or ''),
// or up to a CR LF outside quotes (excluded), or to the end. Advances `pos`.
std::string_view NextListItem(std::string_view list, size_t& pos) {
  size_t start = pos;
  // Holds the open quote character, 0 outside quotes; a "," or ";" inside quotes does not end the
  // item, so "\"Doe, J\" <j@x>, k@y" yields one item up to the comma after ">".
  char quote = 0;
  while (pos < list.size()) {
    char c = list[pos];
    if (quote) {
      if (c == quote) quote = 0;
      ++pos;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++pos;
    } else if (c == ',' || c == ';') {
      ++pos;
      std::string_view item = list.substr(start, pos - start);
      // A CR LF right after the separator is skipped so the next item does not start with it.
      if (list.substr(pos, 2) == "\r\n") pos += 2;
      return item;
    } else if (c == '\r' && list.substr(pos, 2) == "\r\n") {
      std::string_view item = list.substr(start, pos - start);
      pos += 2;
      return item;
    } else {
      ++pos;
    }
  }
  // An unclosed quote makes the rest of the list one item.
  return list.substr(start);
}

std::string QuotedString(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Backslash and double quote are escaped with a backslash inside the quoted string.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string TrimControls(std::string_view text) { return std::string(Trim(text)); }

Mailbox ParseMailbox(std::string_view item) {
  Mailbox box;
  while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
  if (item.empty()) return box;
  char first = item.front();
  size_t lt = item.find('<');
  if (first == '"' || first == '\'') {
    // Without a closing quote the whole rest is the name and the address stays empty.
    size_t close = item.find(first, 1);
    box.displayName = std::string(item.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    std::string_view rest = close == std::string_view::npos ? std::string_view() : item.substr(close + 1);
    size_t restLt = rest.find('<');
    // `lt` is searched in the whole item but `restLt` only after the closing quote, so a "<" that
    // lies only inside the quotes gives no angle address and the trimmed rest is used as the
    // address.
    if (lt != std::string_view::npos && restLt != std::string_view::npos) {
      std::string_view after = rest.substr(restLt + 1);
      box.address = std::string(after.substr(0, after.find('>')));
    } else {
      box.address = TrimControls(rest);
    }
  } else if (lt != std::string_view::npos) {
    box.displayName = TrimControls(item.substr(0, lt));
    std::string_view after = item.substr(lt + 1);
    box.address = std::string(after.substr(0, after.find('>')));
  } else {
    // With no angle brackets the first space splits name from address.
    size_t space = item.find(' ');
    box.displayName = TrimControls(item.substr(0, space));
    if (space != std::string_view::npos) box.address = TrimControls(item.substr(space + 1));
  }
  // A bare "a@b" first lands in displayName with an empty address and is swapped here.
  if (box.address.empty() && box.displayName.find('@') != std::string::npos) box.address.swap(box.displayName);
  return box;
}

std::string TSmtpHeaderLines::Converted(std::string_view text) const {
  // The text is converted only when conversion is enabled and the two code pages differ.
  if (ConvertToCharset && SourceCodePage != CodePage) return ConvertCodePage(text, SourceCodePage, CodePage);
  return std::string(text);
}

void TSmtpHeaderLines::AddAddressHeader(std::string_view name, std::string_view list) {
  std::string result;
  size_t pos = 0;
  while (pos < list.size()) {
    std::string_view item = NextListItem(list, pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ',' || item.back() == ';')) item.remove_suffix(1);
    // Empty items, as from ",,", are skipped.
    if (item.empty()) continue;
    Mailbox box = ParseMailbox(item);
    if (box.displayName.empty()) {
      result += box.address;
    } else {
      std::string display = Converted(box.displayName);
      // A CodePage of 65000 forces an encoded-word even for printable ASCII.
      if (Allow8bitChars || (!NeedsMimeEncoding(display) && CodePage != 65000))
        result += QuotedString(display);
      else
        result += HdrEncodeInLine(display, SpecialsRfc822(), EncodingType, CharSet);
      result += " <" + box.address + ">";
    }
    result += ',';
  }
  while (!result.empty() && result.back() == ',') result.pop_back();
  Lines.push_back(std::string(TrimSpaces(name)) + " " + TrimControls(result));
}

void TSmtpHeaderLines::AddTextHeader(std::string_view name, std::string_view text) {
  std::string converted = Converted(text);
  // No separator is added here, so `name` must carry its own, as in "Subject: ".
  if (Allow8bitChars || (!NeedsMimeEncoding(converted) && CodePage != 65000)) {
    Lines.push_back(std::string(name) + converted);
    return;
  }
  std::string line = std::string(name) + HdrEncodeInLine(converted, SpecialsRfc822(), EncodingType, CharSet);
  size_t start = 0;
  // Each CR LF-separated piece becomes its own entry, without the CR LF.
  for (size_t br; (br = line.find("\r\n", start)) != std::string::npos; start = br + 2)
    Lines.push_back(line.substr(start, br - start));
  Lines.push_back(line.substr(start));
}

std::string FormatMailDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  long bias = 0;  // minutes, UTC = local + bias
  // If the local time cannot be computed, UTC fields are used with a bias of 0, giving "-0000".
  if (localtime_r(&when, &local) != nullptr) {
    // tm_gmtoff is seconds east of UTC: 10800 gives a bias of -180, printed as "+0300".
    bias = -local.tm_gmtoff / 60;
  } else {
    gmtime_r(&when, &local);
  }
  long absBias = bias < 0 ? -bias : bias;
  char text[64];
  // The modulo keeps both name tables indexed in range.
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, bias < 0 ? '+' : '-', absBias / 60, absBias % 60);
  return text;
}

std::string MakeMessageId(std::string_view hostName) {
  // One generator per thread, seeded once, so no locking is needed.
  thread_local std::mt19937 random(std::random_device{}() ^
                                   static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // 0..0x7FFE always fits the four hex digits of each group.
  std::uniform_int_distribution<int> group(0, 0x7FFE);
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  // Milliseconds come from tv_usec / 1000: 123456 microseconds print as "123".
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d.%04X%04X%04X%04X@", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(now.tv_usec / 1000), group(random), group(random),
                group(random), group(random));
  return text + std::string(hostName);
}

}  // namespace qvn::mime
