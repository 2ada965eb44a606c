// Enumerations of message composition shared by the composer and the SMTP client's properties.
#pragma once

namespace qvn::mime {

enum TSmtpDefaultEncoding { smtpEnc7bit, smtpEnc8bit, smtpEncQuotedPrintable, smtpEncBase64 };
enum TSmtpContentType { smtpHtml, smtpPlainText };
// The ordinal is the number written after "X-Priority: ".
enum TSmtpPriority {
  smtpPriorityNone,
  smtpPriorityHighest,
  smtpPriorityHigh,
  smtpPriorityNormal,
  smtpPriorityLow,
  smtpPriorityLowest
};

}  // namespace qvn::mime
