// A private throwaway PostgreSQL cluster for one test (or suite) that must stop or restart its
// server: created in a temp folder by scripts/pg-cluster, destroyed with the object.
// Usage: PgCluster c; c.ConnInfo("postgres"); c.Stop(); c.Start();
// Needs QVN_SOURCE_DIR (the source tree) defined by the test target.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

class PgCluster {
 public:
  PgCluster() {
    char tmpl[] = "/tmp/qvn-pgc.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("PgCluster: mkdtemp failed");
    dir_ = tmpl;
    Start();
  }
  ~PgCluster() { Run("destroy"); }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Starts the server (again), on the same port and socket folder.
  void Start() {
    const std::string out = Run("start");
    const std::string key = "QVN_TEST_PG_PORT='";
    const size_t at = out.find(key);
    if (at == std::string::npos) throw std::runtime_error("PgCluster: start failed: " + out);
    port_ = out.substr(at + key.size(), out.find('\'', at + key.size()) - at - key.size());
  }
  void Stop() { Run("stop"); }

  // A libpq key=value string for a database of this cluster, as the superuser "postgres".
  std::string ConnInfo(const std::string& dbname = "postgres") const {
    return "host=" + dir_ + " port=" + port_ + " user=postgres dbname=" + dbname;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string Run(const char* command) {
    const std::string cmd =
        std::string("bash '") + QVN_SOURCE_DIR + "/scripts/pg-cluster' " + command + " '" + dir_ + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  std::string dir_, port_;
};
