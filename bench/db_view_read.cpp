// Reads a 100,000-row v_qvn_logins_for_mail into memory through the query interface, for SQLite
// and for PostgreSQL, and times the same read by the database's own command-line client (sqlite3,
// psql, output to /dev/null) in the same run. Prints rows per second and the ratio.
//   bench_db_view_read [ROWS]      both drivers; PostgreSQL on a throwaway cluster of its own
//   bench_db_view_read --read TNS  one read through the query interface (for whole-process timing)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/database.h"

namespace {

using Clock = std::chrono::steady_clock;
// Number of timed rounds per driver. Report takes the median, so with 5 runs the third-fastest
// time is the one reported.
constexpr int kRuns = 5;

// One row of the view as the worker's snapshot holds it.
struct Row {
  // Holds the nine integer columns, in the same order as kInts in ReadView.
  int32_t ints[9];
  std::string email, login, pass, name;
  qvn::db::DateTime date;
};

// Each call opens a new session, so every timed read includes connecting and the schema switch.
// All rows are copied into a vector, so the cost of building them counts too. The returned row
// count is what Report checks.
size_t ReadView(const std::string& server) {
  qvn::db::Session session;
  session.SetServer(server);
  session.Connect();
  qvn::db::Query q(session);
  // The select below names the view without a schema, so this runs first on the same session.
  q.SetSQL("alter session set current_schema=QVN");
  q.Execute();
  q.SetSQL("select * from v_qvn_logins_for_mail");
  q.Open();
  static const char* const kInts[] = {"client_id",     "emitent_number",     "filial_number",
                                      "wbc_petrol_id", "wbc_petrol_type_id", "clientislnr",
                                      "clientisbonus", "pass_unknown",       "login_id"};
  std::vector<Row> rows;
  // Each column is fetched by name on every row, so name lookup is part of the measured cost.
  for (; !q.Eof(); q.Next()) {
    Row r;
    for (int i = 0; i < 9; ++i) r.ints[i] = q.AsInteger(kInts[i]);
    r.email = q.AsString("email");
    r.login = q.AsString("wbl_login_md5");
    r.pass = q.AsString("pass");
    r.name = q.AsString("wbc_name");
    r.date = q.AsDateTime("describe_date_end");
    // Moving avoids copying the four strings into the vector.
    rows.push_back(std::move(r));
  }
  return rows.size();
}

// Runs through the shell, so redirections and quoting in cmd take effect. Any nonzero status
// throws, which ends the whole run in main.
void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Runs a command with its output to /dev/null; seconds of wall time.
double TimeCommand(const std::vector<std::string>& argv) {
  // The clock starts before fork, so the client's process start-up counts in its time, just as
  // connecting counts on the query-interface side.
  const auto start = Clock::now();
  std::fflush(stdout);  // the child must not repeat what is still buffered
  const pid_t pid = fork();
  if (pid == 0) {
    // Only stdout is redirected, so the client's error messages still reach stderr.
    freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the child's stdio flushing, and status 127 makes
    // the parent throw.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Ending on a signal counts as a failure, as does a nonzero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("client failed: " + argv[0]);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's copy alone. The vector must not be
// empty. For an even count it returns the upper middle element, e.g. index 2 of 4.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Report(const char* driver, size_t rows, const std::string& server, const std::vector<std::string>& client) {
  std::vector<double> ours, theirs;
  // Both sides read once, untimed, so caches are warm for each before timing starts.
  ReadView(server);  // warm-up
  TimeCommand(client);
  // Each round times the query interface and then the client, so drift in machine load affects
  // both series alike.
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    if (ReadView(server) != rows) throw std::runtime_error("row count differs");
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    theirs.push_back(TimeCommand(client));
  }
  // Both rates come from the medians. A ratio above 1 means the query interface was faster.
  // Example: 100000 rows in 0.5 s against 0.25 s gives 200000 and 400000 rows/s, ratio 0.50.
  const double a = rows / Median(ours), b = rows / Median(theirs);
  std::printf("%-10s %8zu rows  query interface %10.0f rows/s  %-7s client %10.0f rows/s  ratio %.2f\n", driver, rows,
              a, client[0].c_str(), b, a / b);
}

// Builds one transaction of three INSERT … SELECT statements over the numbers 1..rows. The
// PostgreSQL form uses generate_series and the qvn. schema prefix; the SQLite form uses a
// recursive CTE.
std::string Fill(size_t rows, bool pg) {
  const std::string n = std::to_string(rows);
  const std::string p = pg ? "qvn." : "";
  const std::string series =
      pg ? "generate_series(1, " + n + ") AS s(g)"
         : "(WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < " + n + ") SELECT g FROM s)";
  const std::string date =
      pg ? "timestamp '2027-01-01' + g * interval '1 minute'" : "datetime('2027-01-01', '+' || g || ' minutes')";
  // Every fourth client (g % 4 = 0) gets a NULL describe_date_end. Logins skip every tenth g.
  // Whatever the view's join makes of this, Report requires it to return exactly `rows` rows.
  return "BEGIN;\n"
         "INSERT INTO " +
         p +
         "clients (client_id, emitent_number, filial_number, wbc_petrol_id, wbc_petrol_type_id, "
         "clientislnr, clientisbonus, wbc_name, describe_date_end) SELECT g, 12, g % 10, 50000 + g, 1 + g % 3, g % 2, "
         "(g / 2) % 2, 'Клиент № ' || g, CASE WHEN g % 4 = 0 THEN NULL ELSE " +
         date + " END FROM " + series +
         ";\n"
         "INSERT INTO " +
         p +
         "logins (login_id, client_id, wbl_login_md5, pass, pass_unknown) SELECT g, g, "
         "'login' || g, 'pass' || g, 0 FROM " +
         series +
         " WHERE g % 10 <> 0;\n"
         "INSERT INTO " +
         p + "client_emails (client_id, email) SELECT g, 'client' || g || '@mail.example' FROM " + series +
         ";\nCOMMIT;\n" + (pg ? "ANALYZE;\n" : "ANALYZE;\n");
}

}  // namespace

int main(int argc, char** argv) try {
  // One read against the server string given on the command line, so an outside timer can measure
  // the whole process.
  if (argc == 3 && std::string(argv[1]) == "--read") {
    std::printf("%zu rows\n", ReadView(argv[2]));
    return 0;
  }
  // stoul throws on a non-numeric argument; the outer handler reports it and exits with 1.
  const size_t rows = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::string src = QVN_SOURCE_DIR;
  // mkdtemp rewrites the XXXXXX in place, so tmpl then names the created directory.
  char tmpl[] = "/tmp/qvn-bench.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  const std::string dir = tmpl;

  const std::string file = dir + "/bench.db";
  Shell("bash " + src + "/scripts/create-db sqlite " + file + " --no-demo");
  std::ofstream(dir + "/fill-sqlite.sql") << Fill(rows, false);
  Shell("sqlite3 " + file + " < " + dir + "/fill-sqlite.sql");
  Report("SQLite", rows, "sqlite:" + file, {"sqlite3", file, "select * from v_qvn_logins_for_mail"});

  char pgtmpl[] = "/tmp/qvn-bench-pg.XXXXXX";  // beside, not inside: the server's user must reach it
  if (!mkdtemp(pgtmpl)) throw std::runtime_error("mkdtemp");
  const std::string pgdir = pgtmpl;
  // The script starts the cluster in pgdir; the port it chose is read back from pgdir/port.
  Shell("bash " + src + "/scripts/pg-cluster start " + pgdir + " >/dev/null");
  try {
    std::string port;
    std::ifstream(pgdir + "/port") >> port;
    // A host that begins with a slash is taken by libpq as a Unix-socket directory.
    const std::string conn = "host=" + pgdir + " port=" + port + " user=postgres dbname=postgres";
    // The connection string is single-quoted for the shell, so it must not contain a single quote
    // itself.
    Shell("bash " + src + "/scripts/create-db postgresql '" + conn + "' --no-demo");
    std::ofstream(dir + "/fill-pg.sql") << Fill(rows, true);
    Shell("psql -X -q -v ON_ERROR_STOP=1 '" + conn + "' -f " + dir + "/fill-pg.sql >/dev/null");
    Report("PostgreSQL", rows, conn,
           {"psql", "-X", "-A", "-t", "-q", "-d", conn, "-c", "select * from qvn.v_qvn_logins_for_mail"});
  } catch (...) {
    // The cluster is destroyed on any failure inside the block before the exception moves on to
    // the outer handler.
    Shell("bash " + src + "/scripts/pg-cluster destroy " + pgdir);
    throw;
  }
  Shell("bash " + src + "/scripts/pg-cluster destroy " + pgdir);
  // Reached only when both drivers have finished.
  std::filesystem::remove_all(dir);
  return 0;
} catch (const std::exception& e) {
  // Every exception ends up here, and main returns 1.
  std::fprintf(stderr, "bench_db_view_read: %s\n", e.what());
  return 1;
}
