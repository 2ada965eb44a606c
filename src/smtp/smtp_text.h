// Pure text work of the SMTP client: reading reply codes, splitting recipient lists, and putting message
// lines on the wire (line breaks split, leading dots doubled).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn::smtp {

struct ReplyCode {
  int code = 0;
  bool continuation = false;  // "-" right after the digits
  int digits = 0;             // how many digits were read (the code saturates long before they end)
};

// Skips TAB, LF, CR and spaces, an optional sign, then decimal digits (0 when none).
ReplyCode ParseReplyCode(std::string_view line);

// A request's result travels as 16 bits: the largest code a reply or a failure can report.
constexpr int kMaxResultCode = 65535;

// Whether a final reply line's code can be an SMTP reply code: no more than three digits and no minus
// sign. Any other number fails the request as a protocol error, whatever the command accepts.
bool FitsProtocol(const ReplyCode& reply);

// The status of a final reply line: its code as read, without its sign and capped at kMaxResultCode, so
// that it can never wrap to 0 (success) on its way to the request's result; 20600 when it reads as 0.
int ReplyStatus(const ReplyCode& reply);

// The reason a port text cannot name a TCP port, for a decimal number (optionally signed) outside 1 to
// 65535; empty for any other text (a service name is looked up by the socket).
std::string PortRangeError(std::string_view port);

// Appends the entries of one address list (separated by "," or ";" outside double quotes) to `out`.
void AppendRecipients(std::string_view list, std::vector<std::string>& out);

// True when a command text holds CR or LF.
bool HasLineBreak(std::string_view text);

// Appends `line` to `wire` as one or more data lines: split at every CR LF, bare CR and bare LF, each
// piece ended by CR LF and given a second "." when it starts with one. For a header entry the pieces after
// the first can only continue that header: empty ones are dropped and the others start with white space
// (a space is put before them when needed), so an address or subject text can never add a header line or
// end the header block. Calls `display` with each piece as sent.
template <class Display>
void AppendDataLines(std::string_view line, std::string& wire, bool headerEntry, Display&& display) {
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t br = line.find_first_of("\r\n", start);
    std::string_view piece = line.substr(start, br == std::string_view::npos ? std::string_view::npos : br - start);
    bool skip = headerEntry && !first && piece.empty();
    if (!skip) {
      size_t at = wire.size();
      if (headerEntry && !first && piece.front() != ' ' && piece.front() != '\t')
        wire += ' ';
      else if (!piece.empty() && piece.front() == '.')
        wire += '.';
      wire.append(piece);
      display(std::string_view(wire).substr(at));
      wire += "\r\n";
    }
    if (br == std::string_view::npos) return;
    start = br + (line.compare(br, 2, "\r\n") == 0 ? 2 : 1);
    first = false;
  }
}

}  // namespace qvn::smtp
