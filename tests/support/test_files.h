// Files of a test: a temporary folder removed with its contents afterwards, and whole-file reads and
// writes in binary mode (the daemon's files hold CR LF and Windows-1251 bytes).
#pragma once

#include <string>

namespace qvn::test {

// A fresh folder under /tmp, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string dir() const { return path_ + "/"; }  // with the trailing "/" BaseDir has
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

}  // namespace qvn::test
