// The daemon of this build as a child process (QVNMD_PATH, defined for every test suite), and the
// messages of a journal file it wrote.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace qvn::test {

class Qvnmd : public Process {
 public:
  // Starts `program` (this build's qvnmd by default) with `args`; `env` as for Process.
  explicit Qvnmd(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::string& program = QVNMD_PATH)
      : Process(WithProgram(program, args), env) {}

 private:
  static std::vector<std::string> WithProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// The messages of a journal file, time stamps removed (each line's stamp is 25 characters).
std::vector<std::string> JournalMessages(const std::string& path);

}  // namespace qvn::test
