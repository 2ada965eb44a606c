/*
 * Prints a dry run of the next poll. After setup, it loads the pending logins and renders each
 * address as the SMTP envelope followed by the letter. Every address counts toward the total, but
 * letters are built only until `count` is reached, so the header reports the whole batch while
 * showing a few. Any failure becomes one line on standard error and exit status 1.
 */
#include "service/preview.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "db/pool.h"
#include "mailing/invitation_letter.h"
#include "mailing/invitation_text.h"
#include "mailing/pending_logins.h"
#include "mailing/templates.h"
#include "mailing/worker_config.h"
#include "mime/header_lines.h"
#include "service/tool_setup.h"
#include "smtp/letter_render.h"

namespace qvn {
namespace {

void Print(const std::string& text) { std::fputs(text.c_str(), stdout); }

// The snapshot's load reports a failing view only to the journal, which a tool does not open: the
// view is tried first, so a broken one is an error here rather than an empty preview.
void EnsureViewReadable() {
  // A failed lease and a null query both mean no session can be used, so both get the same message
  // as a failed ReadConfiguration.
  db::SessionLease session;
  if (!session) throw Error("the database cannot be reached; run qvnmd --check");
  std::unique_ptr<db::Query> query = db::GetOraQuery(session.get());
  if (!query) throw Error("the database cannot be reached; run qvnmd --check");
  try {
    // The always-false condition returns no rows, yet the view must still be parsed and its
    // columns resolved, so a missing or broken view raises without fetching data.
    query->SetSQL("select * from v_qvn_logins_for_mail where 1 = 0");
    query->Open();
  } catch (const std::exception& e) {
    throw Error(std::string("v_qvn_logins_for_mail cannot be read: ") + e.what() + "; run qvnmd --check");
  }
}

}  // namespace

int RunPreview(int count) {
  try {
    PrepareTool();
    LoadTemplates();
    // The pool's own diagnostics (a refused connection, say) are the reason when nothing can be read.
    db::SetOraLogHook([](const std::string& line) { std::fprintf(stderr, "qvnmd: %s\n", Terminal(line).c_str()); });
    std::optional<Configuration> config = ReadConfiguration();
    if (!config) throw Error("the database cannot be reached; run qvnmd --check");
    EnsureViewReadable();
    PendingLogins logins;
    logins.Create();
    LoadPendingLogins(logins);

    std::vector<std::string> letters;
    size_t total = 0;
    const std::time_t now = std::time(nullptr);
    for (logins.First(); !logins.Eof(); logins.Next()) {
      std::vector<std::string> addresses = SplitAddresses(logins.AsString("email"));
      total += addresses.size();
      // Once `count` letters exist, later logins are only counted. With count 2 and logins holding
      // 3 and 1 addresses, total becomes 4, and the inner break leaves two letters, both from the
      // first login.
      if (letters.size() >= static_cast<size_t>(count)) continue;
      std::vector<TLetterBody::Text> block =
          PreviewCredentials(logins, config->blockDescribeMode, config->advPassSecur);
      for (const std::string& address : addresses) {
        if (letters.size() >= static_cast<size_t>(count)) break;
        std::unique_ptr<TInvitation> letter =
            MakeInvitation(logins.AsInteger("client_id"), BuildDescription(logins), address, block);
        std::string text = "MAIL FROM:<" + mime::ParseMailbox(letter->SenderName()).address + ">\r\n";
        text += "RCPT TO:<" + mime::ParseMailbox(address).address + ">\r\n\r\n";
        text += smtp::RenderLetter(*letter, now);
        letters.push_back("# " + letter->Description() + "\n" + Terminal(text));
      }
    }
    if (total == 0) {
      Print("No letters are waiting: the next poll would send nothing.\n");
      return 0;
    }
    Print("The next poll would send " + std::to_string(total) + (total == 1 ? " letter" : " letters") +
          " (as the database stands now); showing " + std::to_string(letters.size()) + ".\n");
    if (config->advPassSecur) Print("ADV_PASS_SECUR = 1: each letter gets a new password when it is sent.\n");
    for (size_t i = 0; i < letters.size(); ++i) {
      // Numbering is against the total, not against the letters shown: a preview of 2 out of 4
      // prints "Letter 1 of 4".
      Print("\n===== Letter " + std::to_string(i + 1) + " of " + std::to_string(total) + " =====\n");
      Print(letters[i]);
    }
    Print("===== End =====\n");
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    // Flushing first keeps the letters already printed ahead of the error line when both streams
    // go to one terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "qvnmd: %s\n", Terminal(e.what()).c_str());
    return 1;
  }
}

}  // namespace qvn
