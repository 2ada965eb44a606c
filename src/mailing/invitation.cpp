/*
 * Gives the invitation its default error and sent formats, and words both outcome reports from its
 * recipient, description, subject and id through NotifyFormatted.
 */
#include "mailing/invitation.h"

#include "base/format.h"
#include "base/strings.h"

namespace qvn {

TInvitation::TInvitation() {
  SetErrorFormat("Error. %1s Invalid address: %2s  %3s");
  SetSentFormat("The message has been sent to \"%s\".");
}

void TInvitation::ReportError() const {
  NotifyFormatted([this] { return Format(ErrorFormat(), {ErrorText(), Recipient(), Description()}); });
}

void TInvitation::ReportSent() const {
  NotifyFormatted([this] { return Format(gMsg.rstrLetterSent, {Recipient(), Subject(), std::to_string(id_)}); });
}

}  // namespace qvn
