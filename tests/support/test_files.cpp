#include "support/test_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvn::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char name[] = "/tmp/qvn-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder; give them back so that it can go.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace qvn::test
