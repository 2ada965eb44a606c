// The text of an invitation letter, built from the current row of the pending-login table, the
// message strings and the templates: the credentials block, the block-date text, the description
// line, the address list and the body lines. Runs on the worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailing/pending_logins.h"
#include "smtp/letter_body.h"

namespace qvn {

// The credentials block of the current row, issuing and storing a new password first when adv is
// set: its own text, followed for a client without a login by the shared invalid-footer template.
// None when no letter may go out for the row: no password could be issued, or the database did not
// store it (the client would be told a password that does not work). Both are journaled.
std::optional<std::vector<TLetterBody::Text>> BuildCredentials(const PendingLogins& logins, int32_t blockDescribeMode,
                                                               bool advPassSecur);

// The block as BuildCredentials would build it, without touching the database: with adv set, the
// password is kPasswordPlaceholder (the real one is issued when the letter is sent).
std::vector<TLetterBody::Text> PreviewCredentials(const PendingLogins& logins, int32_t blockDescribeMode,
                                                  bool advPassSecur);
constexpr const char* kPasswordPlaceholder = "<a new password is issued at sending time>";

// The block of a test letter: client "Test", login "test" and kSamplePassword, shaped as a block
// with a freshly issued password.
std::vector<TLetterBody::Text> SampleCredentials();
constexpr const char* kSamplePassword = "SAMPLE-PASSWORD";

// rstrBlockDateNotExists for a date text holding "3030" (the "never blocked" date), else the text.
std::string BlockDateText(const std::string& dateText);

// "WebId = ... Emitent = (..., ...) PetrolId = ... PetrolClientType = ... SourceType = ..."
std::string BuildDescription(const PendingLogins& logins);

// The addresses of an e-mail field, separated by commas, semicolons and spaces; a field with no
// address in it gives itself as the one entry.
std::vector<std::string> SplitAddresses(std::string_view text);

// The code recorded for an address refused before any session (see AddressFault): the SMTP code
// for a mailbox name not allowed, given by the daemon itself.
constexpr int32_t kAddressRefusedCode = 553;

// Why an address of an e-mail field cannot go out as it stands, or empty text when it can. Refused:
// a character outside ASCII (the daemon does not speak SMTPUTF8, and a code page would change the
// mailbox) or "?", which is what the database's text becomes where the code page has no character
// for it; a token that is not a mailbox (no "@" with text on both sides, a parameter such as
// NOTIFY=NEVER); a path ("<" mailbox ">") over the 256 octets SMTP allows.
std::string AddressFault(std::string_view address);

}  // namespace qvn
