// Enumerations of the SMTP client: states, request codes, and the authentication and TLS modes.
#pragma once

namespace qvn::smtp {

// smtpInternalBusy: a request runs in the session (Open past the connection, Mail, Quit).
enum TSmtpState { smtpReady, smtpDnsLookup, smtpConnecting, smtpInternalBusy };

// A request's number reaches the journal ("RqType = 6" for a QUIT that failed), so each keeps the
// number it has always had.
enum TSmtpRequest { smtpQuit = 6, smtpRset = 7, smtpOpen = 8, smtpMail = 9 };

enum TSmtpAuthType { smtpAuthNone, smtpAuthPlain, smtpAuthLogin };
// smtpTlsStartTls: plain text until STARTTLS after the first EHLO, which the server must offer.
enum TSmtpTlsType { smtpTlsNone, smtpTlsImplicit, smtpTlsStartTls };

// The [Mail] settings as the client's modes, read once where the settings meet the client.
// AuthRequired asks for AUTH LOGIN.
inline TSmtpAuthType AuthTypeOfSetting(bool authRequired) { return authRequired ? smtpAuthLogin : smtpAuthNone; }
// Tls: 1 TLS from the first byte, 2 STARTTLS required; any other number runs in plain text.
inline TSmtpTlsType TlsTypeOfSetting(int tls) {
  return tls == 1 ? smtpTlsImplicit : tls == 2 ? smtpTlsStartTls : smtpTlsNone;
}

}  // namespace qvn::smtp
