/*
 * Turns SMTP reply lines into codes and request statuses, checks numeric port texts, splits
 * address lists into entries and finds line breaks in command texts. Each function works only on
 * the text it is given.
 */
#include "smtp/smtp_text.h"

#include "base/text.h"

namespace qvn::smtp {

ReplyCode ParseReplyCode(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == '\t' || line[i] == '\n' || line[i] == '\r' || line[i] == ' ')) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  long code = 0;
  ReplyCode reply;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    // The code saturates so it stays within int while every digit is still counted. For
    // "1234567890", the code stops at 123456789 and digits reaches 10.
    if (code < 100000000) code = code * 10 + (line[i] - '0');
    ++i;
    ++reply.digits;
  }
  reply.code = int(negative ? -code : code);
  // "250-SIZE" is a continuation line, while "250 OK" and "250" are not.
  reply.continuation = i < line.size() && line[i] == '-';
  return reply;
}

// "2500" fails on its four digits and "-250" fails on its sign.
bool FitsProtocol(const ReplyCode& reply) { return reply.digits <= 3 && reply.code >= 0; }

int ReplyStatus(const ReplyCode& reply) {
  int code = reply.code < 0 ? -reply.code : reply.code;
  // A zero would travel as success, so 20600 stands in for it.
  if (code == 0) return 20600;
  return code > kMaxResultCode ? kMaxResultCode : code;
}

std::string PortRangeError(std::string_view port) {
  std::string_view digits = port.starts_with('-') ? port.substr(1) : port;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  size_t first = digits.find_first_not_of('0');
  // The length check keeps stoi from overflowing. "00025" passes, while "0", "-5", "70000" and
  // "123456" get the error. "smtp" returns empty at the digit test.
  bool inRange = !port.starts_with('-') && first != std::string_view::npos && digits.size() - first <= 5 &&
                 std::stoi(std::string(digits.substr(first))) <= 65535;
  if (inRange) return {};
  return "SMTP port " + std::string(port) + " is out of range: a TCP port is 1 to 65535";
}

void AppendRecipients(std::string_view list, std::vector<std::string>& out) {
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && list[pos] == ' ') ++pos;
    size_t start = pos;
    bool quoted = false;
    while (pos < list.size()) {
      char c = list[pos];
      // A quote preceded by a backslash does not toggle, so separators stay inside "Doe\"s, J".
      if (c == '"' && (pos == 0 || list[pos - 1] != '\\'))
        quoted = !quoted;
      else if (!quoted && (c == ',' || c == ';'))
        break;
      ++pos;
    }
    std::string_view entry = list.substr(start, pos - start);
    entry = Trim(entry);
    // Empty entries, such as between ",," or after a trailing ";", are dropped.
    if (!entry.empty()) out.emplace_back(entry);
    if (pos < list.size()) ++pos;  // the separator
  }
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace qvn::smtp
