// Enumerations of the SMTP client: states, request codes (their ordinals reach the journal), and the
// authentication, TLS and send modes.
#pragma once

namespace qvn::smtp {

enum TSmtpState {
  smtpReady,
  smtpDnsLookup,
  smtpConnecting,
  smtpConnected,
  smtpInternalReady,
  smtpWaitingBanner,
  smtpWaitingResponse,
  smtpAbort,
  smtpInternalBusy
};

enum TSmtpRequest {
  smtpConnect,
  smtpHelo,
  smtpMailFrom,
  smtpVrfy,
  smtpRcptTo,
  smtpData,
  smtpQuit,
  smtpRset,
  smtpOpen,
  smtpMail,
  smtpEhlo,
  smtpAuth,
  smtpStartTls,
  smtpCalcMsgSize,
  smtpMailFromSIZE,
  smtpToFile,
  smtpCustom
};

enum TSmtpAuthType { smtpAuthNone, smtpAuthPlain, smtpAuthLogin };
// smtpTlsStartTls: plain text until STARTTLS after the first EHLO, which the server must offer.
enum TSmtpSslType { smtpTlsNone, smtpTlsImplicit, smtpTlsStartTls };
// No stream is ever created, so smtpCopyToStream sends exactly as smtpToSocket; smtpToStream is refused.
enum TSmtpSendMode { smtpToSocket, smtpToStream, smtpCopyToStream };

}  // namespace qvn::smtp
