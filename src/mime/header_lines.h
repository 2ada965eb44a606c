// The header list of one message and the helpers that format its values: address and text headers
// (quoted display names, encoded-words), the Date value and the Message-ID. Owned by one composer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mime/charset.h"
#include "mime/mime_types.h"

namespace qvn::mime {

struct Mailbox {
  std::string displayName;
  std::string address;
};

// Splits one address item into display name and address ("Name <a@b>", "\"Name\" <a@b>", "a@b").
Mailbox ParseMailbox(std::string_view item);

// Trims leading and trailing spaces and control characters (bytes up to 0x20).
std::string TrimControls(std::string_view text);

// "Mon, 8 Dec 2025 10:05:07 +0300": English names, zone from the local time-zone rules ("-0000" for UTC).
std::string FormatMailDate(std::time_t when);

// "YYYYMMDDhhmmssmmm.XXXXXXXXXXXXXXXX@host": UTC time to the millisecond, four random groups, the host.
std::string MakeMessageId(std::string_view hostName);

class TSmtpHeaderLines {
 public:
  // Settings copied from the composer at each build.
  bool Allow8bitChars = false;
  TSmtpDefaultEncoding DefaultEncoding = smtpEnc7bit;
  std::string CharSet;
  uint32_t CodePage = kSystemCodePage;
  bool MultiByte = false;
  bool FoldHeaders = false;
  bool ConvertToCharset = false;
  char EncodingType = 'Q';
  uint32_t SourceCodePage = kSystemCodePage;  // code page of the texts handed in

  std::vector<std::string> Lines;

  // "From:" + " " + the items joined by "," (quoted or encoded display names).
  void AddAddressHeader(std::string_view name, std::string_view list);
  // name + text, or name + one encoded-word when the text needs it.
  void AddTextHeader(std::string_view name, std::string_view text);

 private:
  std::string Converted(std::string_view text) const;
};

}  // namespace qvn::mime
