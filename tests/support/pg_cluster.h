// A private throwaway PostgreSQL cluster for a test (or a whole test binary) that must stop or
// restart its server, or that runs without the suite's shared cluster: made in a temporary folder
// by scripts/pg-cluster, destroyed with the object.
// Usage: PgCluster c; c.ConnInfo("postgres"); c.Stop(); c.Start();
#pragma once

#include <string>

#include "support/test_files.h"

namespace qvn::test {

class PgCluster {
 public:
  PgCluster();  // started
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Starts the server (again), on the same port and socket folder; throws when it does not start.
  void Start();
  void Stop();

  // A libpq key=value string for a database of this cluster, as the superuser "postgres".
  std::string ConnInfo(const std::string& dbname = "postgres") const;
  // The socket folder (libpq's host) and the port.
  const std::string& Host() const { return dir_.path(); }
  const std::string& Port() const { return port_; }

 private:
  std::string Run(const char* command) const;

  TempDir dir_;
  std::string port_;
};

}  // namespace qvn::test
