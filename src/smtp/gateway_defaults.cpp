#include "smtp/gateway_defaults.h"

namespace qvn::smtp {

void ApplyComposerDefaults(mime::TMessageComposer& composer) {
  // The rest of the composer's own defaults are the daemon's: plain text, 7bit, priority Normal,
  // lines wrapped at 76, headers neither folded nor given by the caller, no receipt asked for and no
  // X-Mailer header.
  composer.SetCharSet("windows-1251");
  composer.ConvertToCharset = true;
}

void ApplyLetter(mime::TMessageComposer& composer, const TLetter& letter) {
  composer.HdrFrom = letter.Sender();
  composer.HdrTo = letter.Recipient();
  composer.HdrCc.clear();
  composer.HdrSubject = letter.Subject();
  composer.EmailFiles = letter.Attachments();
}

void ApplyGatewayDefaults(TSslSmtpCli& client, net::TTlsContext& tls) {
  ApplyComposerDefaults(client.Message);
  client.SetTlsContext(&tls);
}

}  // namespace qvn::smtp
