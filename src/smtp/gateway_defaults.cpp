#include "smtp/gateway_defaults.h"

namespace qvn::smtp {

void ApplyGatewayTlsDefaults(net::TSslContext& tls) {
  tls.SetSslVerifyPeer(true);  // against the system's CA certificates
  tls.SetSslVerifyDepth(9);
  tls.SetSslOptions(net::sslOpt_NO_SSLv2);
  tls.SetSslVerifyPeerModes(net::SslVerifyMode_PEER);
  tls.SetSslSessionCacheModes(net::sslSESS_CACHE_CLIENT);
  tls.SetSslCipherList("ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH");
  tls.SetSslVersionMethod(net::sslV23);
  tls.SetSslSessionTimeout(300000);
  tls.SetSslSessionCacheSize(20480);
}

void ApplyGatewayDefaults(TSslSmtpCli& client, net::TSslContext& tls) {
  ApplyGatewayTlsDefaults(tls);
  client.LocalAddr = "0.0.0.0";
  client.Port = "smtp";
  client.AuthType = smtpAuthNone;
  client.ConfirmReceipt = false;
  client.HdrPriority = mime::smtpPriorityNormal;
  client.SetCharSet("windows-1251");
  client.ConvertToCharset = true;
  client.SetWrapMsgMaxLineLen(76);
  client.SendMode = smtpToSocket;
  client.DefaultEncoding = mime::smtpEnc7bit;
  client.Allow8bitChars = false;
  client.FoldHeaders = false;
  client.WrapMessageText = false;
  client.ContentType = mime::smtpPlainText;
  client.OwnHeaders = false;
  client.XMailer.clear();  // the letters carry no X-Mailer header
  client.SslType = smtpTlsNone;
  client.SetSslContext(&tls);
}

}  // namespace qvn::smtp
