#include "smtp/gateway_defaults.h"

namespace qvn::smtp {

void ApplyGatewayTlsDefaults(net::TTlsContext& tls) {
  tls.SetVerifyPeer(true);  // against the system's CA certificates
  tls.SetVerifyDepth(9);
  tls.SetCipherList("ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH");
}

void ApplyComposerDefaults(mime::TMessageComposer& composer) {
  composer.ConfirmReceipt = false;
  composer.HdrPriority = mime::smtpPriorityNormal;
  composer.SetCharSet("windows-1251");
  composer.ConvertToCharset = true;
  composer.SetWrapMsgMaxLineLen(76);
  composer.DefaultEncoding = mime::smtpEnc7bit;
  composer.Allow8bitChars = false;
  composer.FoldHeaders = false;
  composer.WrapMessageText = false;
  composer.ContentType = mime::smtpPlainText;
  composer.OwnHeaders = false;
  composer.XMailer.clear();  // the letters carry no X-Mailer header
}

void ApplyLetter(mime::TMessageComposer& composer, const TLetter& letter) {
  composer.HdrFrom = letter.Sender();
  composer.HdrTo = letter.Recipient();
  composer.HdrCc.clear();
  composer.HdrSubject = letter.Subject();
  composer.EmailFiles = letter.Attachments();
}

void ApplyGatewayDefaults(TSslSmtpCli& client, net::TTlsContext& tls) {
  ApplyGatewayTlsDefaults(tls);
  client.LocalAddr = "0.0.0.0";
  client.Port = "smtp";
  client.AuthType = smtpAuthNone;
  ApplyComposerDefaults(client.Message);
  client.TlsType = smtpTlsNone;
  client.SetTlsContext(&tls);
}

}  // namespace qvn::smtp
