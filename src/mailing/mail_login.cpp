#include "mailing/mail_login.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/journal.h"
#include "base/settings.h"
#include "mailing/gateway_factory.h"
#include "mailing/invitation.h"
#include "mailing/invitation_text.h"
#include "mailing/templates.h"

namespace qvn {
namespace {

void GatewayLog(const std::string& text, bool) { WriteJournal(text); }

void StartGateway(const PendingLogins& logins, const std::string& address, const std::vector<TLetterBody::Text>& block,
                  int32_t id, Deliveries& deliveries) {
  std::unique_ptr<ISmtpGateway> gateway = CreateGateway();
  gateway->OnLog = GatewayLog;
  gateway->SetHost(gSettings.SMTPHost);
  gateway->SetPort(std::to_string(gSettings.SMTPPort));
  gateway->SetUserName(gSettings.AuthUser);
  gateway->SetPassword(gSettings.AuthPassword);
  gateway->SetAuthMode(gSettings.AuthRequired ? 2 : 0);
  gateway->SetTlsMode(gSettings.Tls == 1 || gSettings.Tls == 2 ? static_cast<uint8_t>(gSettings.Tls) : 0);
  gateway->SetTlsVerify(gSettings.TlsVerify != 0);
  gateway->SetTlsCAFile(gSettings.TlsCAFile);
  gateway->ShowProtocol = gSettings.Debug == 1;

  auto letter = std::make_unique<TInvitation>();
  letter->SetId(id);
  letter->SetDescription(BuildDescription(logins));
  letter->SetRecipient(address);
  letter->SetSender(gSettings.MailSender);
  letter->SetSenderName(gSettings.MailSender);
  letter->SetSubject(gSettings.MailSubject);
  // The letter points to the shared templates and block; it copies none of them.
  std::vector<TLetterBody::Text> texts = {HeaderText};
  texts.insert(texts.end(), block.begin(), block.end());
  texts.push_back(FooterText);
  letter->SetBody(TLetterBody(std::move(texts)));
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
