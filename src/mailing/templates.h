// The three letter templates, read once at start-up and read-only afterwards (by the worker).
#pragma once

#include <string>
#include <string_view>

namespace qvn {

extern std::string HeaderText;         // qvnmdmailheader.txt: start of every letter
extern std::string FooterText;         // qvnmdmailfooter.txt: end of every letter
extern std::string InvalidFooterText;  // qvnmdmailinvalidfooter.txt: for clients without a login

// Reads the three files from BaseDir, in that order. Raises qvn::Error "Error proccessing <name>. "
// and the cause on the first that cannot be read; those read before keep their new texts.
void LoadTemplates();

// A file's bytes as template text: every line (ended by CR LF, CR or LF) followed by CR LF; a
// final line break adds no empty line; a NUL byte ends the text.
std::string TemplateText(std::string_view bytes);

}  // namespace qvn
