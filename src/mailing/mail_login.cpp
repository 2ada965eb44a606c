#include "mailing/mail_login.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/journal.h"
#include "base/settings.h"
#include "mailing/invitation_letter.h"
#include "mailing/invitation_text.h"

namespace qvn {
namespace {

// A letter's journal lines, and its session's while it is under way, carry the letter's client,
// address and server, and a failed letter's code. The session keeps the letter until the next one
// takes over its lines, or it ends.
ISmtpGateway::LogCallback GatewayLog(int32_t id, const std::string& address, const TLetter* letter) {
  JournalFields fields;
  fields.clientId = id;
  fields.address = address;
  fields.smtpServer = gSettings.SMTPHost + ":" + std::to_string(gSettings.SMTPPort);
  return [fields, letter](const std::string& text, bool) {
    JournalFields line = fields;
    line.smtpCode = letter->ErrorCode();
    WriteJournal(text, line);
  };
}

// An address that cannot go out as it stands is never rewritten: it is recorded as refused, as a
// server's refusal would be, without a session. True when it was refused.
bool RefuseAddress(const PendingLogins& logins, int32_t id, const std::string& address, Deliveries& deliveries) {
  const std::string fault = AddressFault(address);
  if (fault.empty()) return false;
  WriteJournal("Error. Address refused before sending (" + std::to_string(kAddressRefusedCode) + "): " + fault + ": " +
               address + " ID: " + BuildDescription(logins));
  deliveries.Resume({{false, id, kAddressRefusedCode, address}}, nullptr);
  return true;
}

// The invitation to a claimed address, with its claim: the letter's client, address and lines.
PreparedLetter Prepare(const PendingLogins& logins, const std::string& address,
                       const std::vector<TLetterBody::Text>& block, int32_t id) {
  PreparedLetter prepared;
  const std::string description = BuildDescription(logins);
  std::unique_ptr<TInvitation> letter = MakeInvitation(id, description, address, block);
  prepared.claim = {id, address, description, GatewayLog(id, address, letter.get())};
  prepared.letter = std::move(letter);
  return prepared;
}

}  // namespace

void MailLogin(const PendingLogins& logins, int32_t blockDescribeMode, bool advPassSecur, Deliveries& deliveries) {
  const int32_t id = logins.AsInteger("client_id");
  const InFlightLetters& inFlight = deliveries.InFlight();
  if (advPassSecur && inFlight.ContainsClient(id)) return;
  std::vector<std::string> addresses = SplitAddresses(logins.AsString("email"));
  std::erase_if(addresses, [&](const std::string& address) { return inFlight.Contains(id, address); });
  std::erase_if(addresses, [&](const std::string& address) { return RefuseAddress(logins, id, address, deliveries); });
  if (addresses.empty()) return;
  std::optional<std::vector<TLetterBody::Text>> block = BuildCredentials(logins, blockDescribeMode, advPassSecur);
  if (!block) return;  // already journaled; the login stays pending for the next poll
  for (const std::string& address : addresses) {
    if (!deliveries.Claim(id, address)) continue;  // a stop came, or the row names the address twice
    try {
      deliveries.Send(Prepare(logins, address, *block, id));
    } catch (const std::exception&) {
      deliveries.Unclaim(id, address);
      WriteJournal("Error sending mail. ID: " + BuildDescription(logins));
    }
  }
}

}  // namespace qvn
