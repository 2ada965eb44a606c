/*
 * Formats a letter's outcome and hands it to OnNotify; ReportError and ReportSent both go through
 * NotifyFormatted.
 */
#include "smtp/letter.h"

#include "base/error.h"
#include "base/format.h"

namespace qvn {

void TLetter::Notify(const std::string& text) const {
  if (OnNotify) OnNotify(text, true);
}

void TLetter::NotifyFormatted(const std::function<std::string()>& format) const {
  std::string text;
  try {
    text = format();
  } catch (const Error& e) {
    // A qvn::Error from the formatter becomes the notified text, so the outcome is still reported.
    text = e.what();
  }
  Notify(text);
}

void TLetter::ReportError() const {
  NotifyFormatted([this] { return Format(ErrorFormat(), {ErrorText()}); });
}

void TLetter::ReportSent() const {
  NotifyFormatted([this] { return Format(SentFormat(), {Recipient()}); });
}

}  // namespace qvn
