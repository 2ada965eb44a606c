#include "mailing/mail_login.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/journal.h"
#include "base/settings.h"
#include "mailing/gateway_factory.h"
#include "mailing/invitation_letter.h"
#include "mailing/invitation_text.h"

namespace qvn {
namespace {

// The gateway's journal lines carry the letter's client, address and server, and a failed letter's
// code. The gateway keeps its one letter until it ends, and logs nothing after that.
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

void StartGateway(const PendingLogins& logins, const std::string& address, const std::vector<TLetterBody::Text>& block,
                  int32_t id, Deliveries& deliveries) {
  std::unique_ptr<ISmtpGateway> gateway = CreateGateway();
  std::unique_ptr<TInvitation> letter = MakeInvitation(id, BuildDescription(logins), address, block);
  gateway->OnLog = GatewayLog(id, address, letter.get());
  ConfigureGateway(*gateway);
  gateway->AddLetter(std::move(letter));

  deliveries.Wire(*gateway, id, address);
  gateway->Start();
  gateway.release();  // the running gateway frees itself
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
      SendInvitation(logins, address, *block, id, deliveries);
    } catch (const std::exception&) {
      WriteJournal("Error sending mail. ID: " + BuildDescription(logins));
    }
  }
}

void SendInvitation(const PendingLogins& logins, const std::string& address,
                    const std::vector<TLetterBody::Text>& block, int32_t id, Deliveries& deliveries) {
  try {
    StartGateway(logins, address, block, id, deliveries);
  } catch (...) {
    deliveries.Unclaim(id, address);
    throw;
  }
}

}  // namespace qvn
