// Address texts from the database: the split gives trimmed entries without separators, and no entry
// can bring a line break into the RCPT TO command unless its text held one (the client then refuses
// to send the command).
#include "base/text.h"
#include "fuzz_check.h"
#include "mailing/invitation_text.h"
#include "mime/header_lines.h"
#include "smtp/smtp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> addresses = qvn::SplitAddresses(text);
  FUZZ_CHECK(!addresses.empty());
  if (!(addresses.size() == 1 && addresses[0] == text)) {
    for (const std::string& a : addresses) {
      FUZZ_CHECK(!a.empty());
      FUZZ_CHECK(a.find_first_of(",; ") == std::string::npos);
      FUZZ_CHECK(qvn::Trim(a) == a);
    }
  }
  for (const std::string& address : addresses) {
    std::vector<std::string> recipients;
    qvn::smtp::AppendRecipients(address, recipients);
    for (const std::string& r : recipients) {
      FUZZ_CHECK(!r.empty() && qvn::Trim(r) == r);
      qvn::mime::Mailbox box = qvn::mime::ParseMailbox(r);
      if (!qvn::smtp::HasLineBreak(r)) FUZZ_CHECK(!qvn::smtp::HasLineBreak("RCPT TO:<" + box.address + ">"));
    }
  }
  return 0;
}
