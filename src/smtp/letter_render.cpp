/*
 * Renders a letter with the gateway's composer values and its body lines, then turns the formatted
 * data phase into the bytes a server keeps.
 */
#include "smtp/letter_render.h"

#include "mime/data_phase.h"
#include "net/socket_errors.h"
#include "smtp/gateway_defaults.h"

namespace qvn::smtp {

std::string RenderLetter(const TLetter& letter, std::time_t now) {
  mime::TMessageComposer composer;
  ApplyComposerDefaults(composer);
  ApplyLetter(composer, letter);
  const TLetterBody* body = letter.Body();
  composer.OnGetData = [body](int lineNum, char* msgLine, int maxLen, bool& more) {
    if (body) {
      body->CopyLine(lineNum, msgLine, maxLen, more);
    } else {
      // With no body, the first call ends the data lines.
      more = false;
    }
  };
  return mime::ReceivedMessage(mime::FormatDataPhase(composer, net::LocalHostName(), now));
}

}  // namespace qvn::smtp
