// The settings profile reader over any file: reads never fail or exceed their limits, and a value
// written is read back, also after the file is saved and read again.
#include <unistd.h>

#include <fstream>

#include "base/profile.h"
#include "fuzz_check.h"

namespace {

const std::string& FuzzFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/qvn-fuzz-profile-XXXXXX";
    return std::string(mkdtemp(dir)) + "/QVNMD.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  qvn::Profile profile(path);
  for (const char* key : {"SMTPHost", "SMTPPort", "FileName", "rstrLANGID"}) {
    FUZZ_CHECK(profile.ReadString("Mail", key, "").size() <= 2047);
    profile.ReadInteger("Mail", key, 25);
    profile.ReadInteger("TITLE", key, 25);
  }
  qvn::ParseProfileInteger(std::string_view(reinterpret_cast<const char*>(data), size));
  profile.WriteString("Fuzz Section", "Fuzz_Key", "value 1");
  profile.WriteInteger("Mail", "SMTPPort", -70000);
  FUZZ_CHECK(profile.ReadString("Fuzz Section", "Fuzz_Key", "") == "value 1");
  FUZZ_CHECK(profile.ReadInteger("Mail", "SMTPPort", 0) == -70000);
  profile.Save(0600);
  qvn::Profile again(path);
  FUZZ_CHECK(again.ReadString("Fuzz Section", "Fuzz_Key", "") == "value 1");
  FUZZ_CHECK(again.ReadInteger("Mail", "SMTPPort", 0) == -70000);
  return 0;
}
