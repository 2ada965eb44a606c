// The three letter templates, read once at start-up and read-only afterwards. Every letter shares
// them (its body points to these texts), so no gateway holds a copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "smtp/letter_body.h"

namespace qvn {

extern TLetterBody::Text HeaderText;         // qvnmdmailheader.txt: start of every letter
extern TLetterBody::Text FooterText;         // qvnmdmailfooter.txt: end of every letter
extern TLetterBody::Text InvalidFooterText;  // qvnmdmailinvalidfooter.txt: for clients without a login

// The largest template file: every letter in flight carries its text.
constexpr size_t kMaxTemplateBytes = 1024 * 1024;

// Reads the three files from BaseDir, in that order. Raises qvn::Error "Error proccessing <name>. "
// and the cause on the first that cannot be read or is larger than kMaxTemplateBytes; those read
// before keep their new texts. Journals a warning for every line too long for a mail server.
void LoadTemplates();

// A file's bytes as template text: every line (ended by CR LF, CR or LF) followed by CR LF; a
// final line break adds no empty line; a NUL byte ends the text.
std::string TemplateText(std::string_view bytes);

}  // namespace qvn
