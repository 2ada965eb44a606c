// A letter as a server receives it, without a session: the header block and the body lines the
// gateway would send in the data phase, built by the same composer with the gateway's values.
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
