/*
 * Runs scripts/pg-cluster with a command and the temporary socket folder, and reads the server's
 * port from the output of "start".
 */
#include "support/pg_cluster.h"

#include <stdexcept>

#include "support/process.h"

namespace qvn::test {

PgCluster::PgCluster() { Start(); }

// The cluster is destroyed along with the object, whether or not it is still running.
PgCluster::~PgCluster() { Run("destroy"); }

void PgCluster::Start() {
  const std::string out = Run("start");
  const std::string key = "QVN_TEST_PG_PORT='";
  const size_t at = out.find(key);
  if (at == std::string::npos) throw std::runtime_error("PgCluster: start failed: " + out);
  // The port is the text between QVN_TEST_PG_PORT=' and the next single quote, e.g.
  // QVN_TEST_PG_PORT='5433' gives "5433".
  port_ = out.substr(at + key.size(), out.find('\'', at + key.size()) - at - key.size());
}

void PgCluster::Stop() { Run("stop"); }

std::string PgCluster::ConnInfo(const std::string& dbname) const {
  return "host=" + Host() + " port=" + port_ + " user=postgres dbname=" + dbname;
}

std::string PgCluster::Run(const char* command) const {
  return RunShell("bash " + ShellQuote(std::string(QVN_SOURCE_DIR) + "/scripts/pg-cluster") + " " + command + " " +
                  ShellQuote(Host()))
      .output;
}

}  // namespace qvn::test
