// The entries the daemon sends to the systemd journal, caught where they would be sent: each field
// as journald would store it.
#include "service/systemd_journal.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/journal.h"
#include "base/settings.h"
#include "support/test_files.h"

namespace qvn {
namespace {

using Entry = SystemdJournalEntry;

// While the forwarder is set, every journal line is handed to the lambda as an entry rather than
// sent, so the test can compare the exact fields.
TEST(SystemdJournal, EachLineIsAnEntryWithPriorityAndTheFieldsItHas) {
  test::TempDir dir;
  // Fresh settings with the journal file in the temporary directory, so OpenJournal writes there.
  gSettings = Settings{};
  gSettings.FileName = dir / "QVNMD.jrn";
  std::vector<Entry> sent;
  // The lambda refers to the local vector `sent`, so it must be detached before the test body
  // ends.
  ForwardJournalToSystemd([&](const Entry& entry) { sent.push_back(entry); });
  OpenJournal();
  WriteJournal("QVN Mail Daemon started...");
  // A failed letter as the gateway reports it; the address in Windows-1251 ("почта@x.example").
  const std::string address = "\xEF\xEE\xF7\xF2\xE0@x.example";
  JournalFields failed;
  failed.clientId = 1001;
  failed.address = address;
  failed.smtpCode = 550;
  failed.smtpServer = "mail.example:2525";
  // The gateway-style line: its leading "Error." and the fields set on `failed` decide the entry's
  // priority and the QVNMD_ fields.
  WriteJournal("Error. 550 no such user Invalid address: " + address + "  1001", failed);
  JournalFields sentLetter;
  sentLetter.clientId = 7;
  sentLetter.address = "a@b.example";
  sentLetter.smtpServer = "mail.example:25";
  WriteJournal("The message has been sent to \"a@b.example\".", sentLetter);
  WriteJournal("Warning. Settings. [Mail] SMTPPort = \"smtp\" holds no number; the default 25 is used");
  // Detaching the forwarder before the comparison keeps any later journal line out of `sent`.
  SetJournalForwarder(nullptr);

  // Priority follows the message's first word: "Error." gives 3, "Warning." gives 4, and other
  // lines give 6. A field appears only when it was set, so the sent letter has no QVNMD_SMTP_CODE.
  // The Windows-1251 address reaches MESSAGE and QVNMD_ADDRESS as UTF-8.
  const std::vector<Entry> expected = {
      {"MESSAGE=QVN Mail Daemon started...", "PRIORITY=6", "SYSLOG_IDENTIFIER=qvnmd"},
      {"MESSAGE=Error. 550 no such user Invalid address: почта@x.example  1001", "PRIORITY=3",
       "SYSLOG_IDENTIFIER=qvnmd", "QVNMD_CLIENT_ID=1001", "QVNMD_ADDRESS=почта@x.example", "QVNMD_SMTP_CODE=550",
       "QVNMD_SMTP_SERVER=mail.example:2525"},
      {"MESSAGE=The message has been sent to \"a@b.example\".", "PRIORITY=6", "SYSLOG_IDENTIFIER=qvnmd",
       "QVNMD_CLIENT_ID=7", "QVNMD_ADDRESS=a@b.example", "QVNMD_SMTP_SERVER=mail.example:25"},
      {"MESSAGE=Warning. Settings. [Mail] SMTPPort = \"smtp\" holds no number; the default 25 is used", "PRIORITY=4",
       "SYSLOG_IDENTIFIER=qvnmd"},
  };
  EXPECT_EQ(sent, expected);
}

// StartedBySystemd looks at JOURNAL_STREAM and INVOCATION_ID. Both are cleared first and their
// former values are restored at the end, so the process environment is left as it was found.
TEST(SystemdJournal, StartedBySystemdWhenItsVariablesAreSet) {
  const char* names[] = {"JOURNAL_STREAM", "INVOCATION_ID"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : names) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    unsetenv(name);
  }
  EXPECT_FALSE(StartedBySystemd());
  setenv("INVOCATION_ID", "", 1);
  EXPECT_FALSE(StartedBySystemd()) << "an empty variable is no sign";
  for (const char* name : names) {
    // Either variable alone, if it is not empty, is enough.
    setenv(name, "8:1234", 1);
    EXPECT_TRUE(StartedBySystemd()) << name;
    unsetenv(name);
  }
  // Only variables that were set before are restored; the rest stay unset.
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace
}  // namespace qvn
