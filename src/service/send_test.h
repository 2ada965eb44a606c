// qvnmd --send-test ADDRESS: one invitation built as the daemon builds it (the real templates,
// subject, sender and headers) around a sample credentials block, sent to ADDRESS through the
// configured server with the dialogue printed. The database is never touched.
#pragma once

#include <string>

namespace qvn {

// Returns 0 when the server accepted the letter, else 1.
int RunSendTest(const std::string& address);

}  // namespace qvn
