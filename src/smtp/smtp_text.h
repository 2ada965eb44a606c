// Pure text work of the SMTP client: reading reply codes, checking ports and command texts, and splitting
// recipient lists. (Message lines go on the wire through mime/data_phase.h.)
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

}  // namespace qvn::smtp
