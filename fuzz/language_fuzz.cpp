// Language files of any content: loading never fails, and the texts the daemon formats with fixed
// arguments are still usable afterwards (a translated letter-sent text that cannot take its three
// texts is refused at load).
#include <unistd.h>

#include <fstream>

#include "base/error.h"
#include "base/format.h"
#include "base/settings.h"
#include "base/strings.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char name[] = "/tmp/qvn-fuzz-language-XXXXXX";
    return std::string(mkdtemp(name)) + "/";
  }();
  qvn::BaseDir = dir;
  std::ofstream(dir + "QVNMDLang_fz.ini", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  qvn::gMsg = qvn::BuiltInMessageStrings();
  qvn::LoadLanguage(7);  // the seeds name language 7 in their TITLE section
  std::string sent = qvn::Format(qvn::gMsg.rstrLetterSent, {"a@b.example", "Subject", "42"});
  FUZZ_CHECK(!sent.empty() || qvn::gMsg.rstrLetterSent.empty());
  return 0;
}
