/*
 * Builds an invitation and configures a gateway, both from the global settings; neither function
 * keeps state, and the letter's body is the header template, the given block and the footer
 * template, in that order.
 */
#include "mailing/invitation_letter.h"

#include "base/settings.h"
#include "mailing/templates.h"

namespace qvn {

std::unique_ptr<TInvitation> MakeInvitation(int32_t id, const std::string& description, const std::string& address,
                                            const std::vector<TLetterBody::Text>& block) {
  auto letter = std::make_unique<TInvitation>();
  letter->SetId(id);
  letter->SetDescription(description);
  letter->SetRecipient(address);
  letter->SetSender(gSettings.MailSender);
  // The sender's display name is the sender address itself.
  letter->SetSenderName(gSettings.MailSender);
  letter->SetSubject(gSettings.MailSubject);
  // The letter points to the shared templates and block; it copies none of them.
  std::vector<TLetterBody::Text> texts = {HeaderText};
  texts.insert(texts.end(), block.begin(), block.end());
  texts.push_back(FooterText);
  letter->SetBody(TLetterBody(std::move(texts)));
  return letter;
}

void ConfigureGateway(ISmtpGateway& gateway) {
  gateway.SetHost(gSettings.SMTPHost);
  gateway.SetPort(std::to_string(gSettings.SMTPPort));
  gateway.SetUserName(gSettings.AuthUser);
  gateway.SetPassword(gSettings.AuthPassword);
  gateway.SetAuthMode(smtp::AuthTypeOfSetting(gSettings.AuthRequired));
  gateway.SetTlsMode(smtp::TlsTypeOfSetting(gSettings.Tls));
  // Any nonzero TlsVerify setting turns verification on.
  gateway.SetTlsVerify(gSettings.TlsVerify != 0);
  gateway.SetTlsCAFile(gSettings.TlsCAFile);
  // Only a Debug value of exactly 1 shows the protocol; a value of 2 leaves it off.
  gateway.ShowProtocol = gSettings.Debug == 1;
}

}  // namespace qvn
