#include "smtp/smtp_text.h"

#include "base/text.h"

namespace qvn::smtp {

ReplyCode ParseReplyCode(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == '\t' || line[i] == '\n' || line[i] == '\r' || line[i] == ' ')) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  long code = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (code < 100000000) code = code * 10 + (line[i] - '0');
    ++i;
  }
  ReplyCode reply;
  reply.code = int(negative ? -code : code);
  reply.continuation = i < line.size() && line[i] == '-';
  return reply;
}

void AppendRecipients(std::string_view list, std::vector<std::string>& out) {
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && list[pos] == ' ') ++pos;
    size_t start = pos;
    bool quoted = false;
    while (pos < list.size()) {
      char c = list[pos];
      if (c == '"' && (pos == 0 || list[pos - 1] != '\\'))
        quoted = !quoted;
      else if (!quoted && (c == ',' || c == ';'))
        break;
      ++pos;
    }
    std::string_view entry = list.substr(start, pos - start);
    entry = Trim(entry);
    if (!entry.empty()) out.emplace_back(entry);
    if (pos < list.size()) ++pos;  // the separator
  }
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace qvn::smtp
