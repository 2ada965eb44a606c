// A letter as a server receives it, without a session: the data phase the gateway would send (the same
// composer values, the same mime::FormatDataPhase), as the server keeps it.
// For showing letters (a preview); the letter is only read.
#pragma once

#include <ctime>
#include <string>

#include "smtp/letter.h"

namespace qvn::smtp {

// The message bytes (lines ended by CR LF, dot-stuffing undone) as composed at `now`. Raises
// qvn::Error when the composer refuses the letter.
std::string RenderLetter(const TLetter& letter, std::time_t now);

}  // namespace qvn::smtp
