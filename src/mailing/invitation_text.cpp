/*
 * Turns the current pending-login row into an invitation's pieces: the credentials block, the
 * description line, the address list and each address's verdict. The three block builders share
 * Credentials and differ only in where the password comes from: freshly issued and stored, a fixed
 * placeholder, or a sample text.
 */
#include "mailing/invitation_text.h"

#include <functional>

#include "base/format.h"
#include "base/strings.h"
#include "base/text.h"
#include "mailing/database_calls.h"
#include "mailing/templates.h"
#include "mime/header_lines.h"

namespace qvn {
namespace {

const char* const kCrLf = "\r\n";

// The block's first part, up to the password: name, login and the password label.
std::string CredentialsHead(const std::string& clientName, const std::string& login) {
  // kCrLf is the third argument and appears twice in the pattern, so the head breaks the line
  // after the client name and again after the login, before the password label.
  return Format(" %0:s: %1:s %2:s %3:s %4:s %2:s %5:s ",
                {gMsg.rstrClientName, clientName, kCrLf, gMsg.rstrYourLogin, login, gMsg.rstrPass});
}

// The block of a client with a login; `issuePassword` gives the new password when adv is set
// (none: no letter may go out).
std::optional<std::string> CredentialsText(const PendingLogins& logins, int32_t blockDescribeMode, bool advPassSecur,
                                           const std::function<std::optional<std::string>()>& issuePassword) {
  std::string block = CredentialsHead(logins.AsString("wbc_name"), logins.AsString("wbl_login_md5"));
  // With adv set the issued password ends the block; the stored password, the unknown-password
  // text and the block date are all skipped.
  if (advPassSecur) {
    std::optional<std::string> password = issuePassword();
    if (!password) return std::nullopt;
    return block + *password + kCrLf;
  }
  if (logins.AsInteger("pass_unknown") == 1) {
    block += gMsg.rstrPasswordUnknown + kCrLf;
  } else {
    block += logins.AsString("pass");
  }
  // A mode of -1 leaves the block date out; any other value adds it.
  if (blockDescribeMode != -1) {
    block += "  " + gMsg.rstrBlockDate + ": " + BlockDateText(logins.AsString("describe_date_end")) + kCrLf;
  }
  return block;
}

std::optional<std::vector<TLetterBody::Text>> Credentials(
    const PendingLogins& logins, int32_t blockDescribeMode, bool advPassSecur,
    const std::function<std::optional<std::string>()>& issuePassword) {
  // An empty login selects the login-less text, and issuePassword is never called, so nothing is
  // generated or stored for such a row.
  if (logins.AsString("wbl_login_md5").empty()) {
    // A client without a login is told how to get one; nothing is issued for it.
    return std::vector<TLetterBody::Text>{
        std::make_shared<const std::string>(gMsg.rstrClientName + ": " + logins.AsString("WBC_NAME") + kCrLf),
        InvalidFooterText};
  }
  std::optional<std::string> block = CredentialsText(logins, blockDescribeMode, advPassSecur, issuePassword);
  if (!block) return std::nullopt;
  return std::vector<TLetterBody::Text>{std::make_shared<const std::string>(std::move(*block))};
}

}  // namespace

std::optional<std::vector<TLetterBody::Text>> BuildCredentials(const PendingLogins& logins, int32_t blockDescribeMode,
                                                               bool advPassSecur) {
  return Credentials(logins, blockDescribeMode, advPassSecur, [&logins]() -> std::optional<std::string> {
    std::string password = GenerateNewPassword();
    if (password.empty()) return std::nullopt;
    if (!UpdatePassLogin(logins.AsInteger("login_id"), password)) return std::nullopt;
    return password;
  });
}

std::vector<TLetterBody::Text> PreviewCredentials(const PendingLogins& logins, int32_t blockDescribeMode,
                                                  bool advPassSecur) {
  // The dereference holds because the placeholder lambda never returns none, the one case in which
  // Credentials gives none.
  return *Credentials(logins, blockDescribeMode, advPassSecur,
                      [] { return std::optional<std::string>(kPasswordPlaceholder); });
}

std::vector<TLetterBody::Text> SampleCredentials() {
  return {std::make_shared<const std::string>(CredentialsHead("Test", "test") + kSamplePassword + kCrLf)};
}

std::string BlockDateText(const std::string& dateText) {
  // The match is a substring anywhere in the text, not a whole date.
  return dateText.find("3030") != std::string::npos ? gMsg.rstrBlockDateNotExists : dateText;
}

std::string BuildDescription(const PendingLogins& logins) {
  const char* type;
  switch (logins.AsInteger("wbc_petrol_type_id")) {
    case 1:
      type = "Firm";
      break;
    case 2:
      type = "PrivatePerson";
      break;
    default:
      type = "Indefinitely";
  }
  // clientislnr is checked first: a row with both flags set to 1 is LNR.
  const char* source = logins.AsInteger("clientislnr") == 1     ? "LNR"
                       : logins.AsInteger("clientisbonus") == 1 ? "BC"
                                                                : "OC";
  return Format("WebId = %d Emitent = (%d, %d) PetrolId = %d PetrolClientType = %s SourceType = %s",
                {logins.AsInteger("client_id"), logins.AsInteger("emitent_number"), logins.AsInteger("filial_number"),
                 logins.AsInteger("wbc_petrol_id"), type, source});
}

std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> addresses;
  auto take = [&addresses](std::string_view piece) {
    std::string address(Trim(piece));
    if (!address.empty()) addresses.push_back(std::move(address));
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each separator closes a piece; runs of separators give empty pieces that take drops after
    // trimming, so "a@x;; b@y" yields two addresses.
    if (text[i] == ',' || text[i] == ';' || text[i] == ' ') {
      take(text.substr(start, i - start));
      start = i + 1;
    }
  }
  take(text.substr(start));
  // A field made only of separators or blanks, such as ", ", comes back untrimmed as its single
  // entry.
  if (addresses.empty()) addresses.emplace_back(text);
  return addresses;
}

std::string AddressFault(std::string_view address) {
  const std::string mailbox = mime::ParseMailbox(address).address;
  for (unsigned char c : mailbox) {
    if (c >= 0x80) return "it has a character outside ASCII";
    if (c == '?') return "it has a character the code page could not hold (\"?\")";
    if (c <= 0x20 || c == 0x7F) return "it is not a mailbox";
  }
  const size_t at = mailbox.rfind('@');
  // rfind takes the last "@", which must have text on both sides; an empty mailbox fails here too.
  if (at == std::string::npos || at == 0 || at + 1 == mailbox.size()) return "it is not a mailbox";
  // The 2 counts the path's angle brackets: a 254-octet mailbox passes, a 255-octet one is
  // refused.
  if (mailbox.size() + 2 > 256) return "it is longer than the 256 octets a path may have";
  return {};
}

}  // namespace qvn
