// qvnmd --preview [N]: the letters the next poll would send, printed as the server would receive
// them, with the body shown in UTF-8. Reads the pending logins and the two switches; sends nothing,
// calls no procedure (a password the daemon would issue shows as a placeholder) and writes nothing.
#pragma once

namespace qvn {

// Prints up to `count` letters on standard output; returns 0, or 1 when they cannot be read.
int RunPreview(int count);

}  // namespace qvn
