// The daemon with LettersPerSession above 1 against a real SMTP server (aiosmtpd) that holds each
// message a little, so that letters wait for the sessions: every letter arrives once and is recorded,
// a server that closes each connection after a few messages gets the rest over new connections, and a
// stop in the middle of a reused session loses nothing and sends nothing twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "support/qvnmd.h"
#include "support/smtp_server.h"
#include "support/test_db.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace qvn {
namespace {

// A SQLite mailing database with `clients` clients, each with a login and the address c<id>@x.example.
class ReuseBase {
 public:
  ReuseBase(int clients, int port, int maxGateways, int lettersPerSession) : database_(base_ / "qvn.db") {
    test::RunCreateDb("sqlite", database_, /*demo=*/false);
    Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(clients) +
        ") insert into clients (client_id, emitent_number, filial_number, wbc_petrol_id, wbc_petrol_type_id, "
        "clientislnr, clientisbonus, wbc_name, describe_date_end) select i, 1, 1, 50000 + i, 1, 0, 0, 'Client ' || i, "
        "null from n; insert into logins (login_id, client_id, wbl_login_md5, pass, pass_unknown) select client_id, "
        "client_id, 'login' || client_id, 'pass', 0 from clients; insert into client_emails (client_id, email) "
        "select client_id, 'c' || client_id || '@x.example' from clients;");
    test::WriteFile(base_ / "QVNMD.ini",
                    "[Management]\r\nMDEnabled=1\r\nIdleDelay=1\r\nIdleBetweenMailDelay=0\r\nMaxGateways=" +
                        std::to_string(maxGateways) + "\r\n[ORACLE]\r\nTNS=sqlite:" + database_ +
                        "\r\nCurrentSchema=QVN\r\nUser=\r\nPassword=\r\n[Mail]\r\nSMTPHost=127.0.0.1\r\nSMTPPort=" +
                        std::to_string(port) +
                        "\r\nMailSender=portal@example.com\r\nMailSubject=Invitation\r\nLettersPerSession=" +
                        std::to_string(lettersPerSession) + "\r\n");
    test::WriteFile(base_ / "qvnmdmailheader.txt", "Dear client,\n");
    test::WriteFile(base_ / "qvnmdmailfooter.txt", "Regards\n");
    test::WriteFile(base_ / "qvnmdmailinvalidfooter.txt", "Ask for a login\n");
  }

  std::string Sql(const std::string& sql) const {
    return test::Shell("sqlite3 -batch -cmd '.timeout 10000' " + test::ShellQuote(database_) + " " +
                       test::ShellQuote(sql));
  }
  int Sent() const { return std::stoi("0" + Sql("select count(*) from mail_results where code_err is null")); }
  int Failed() const { return std::stoi("0" + Sql("select count(*) from mail_results where code_err is not null")); }
  const std::string& Path() const { return base_.path(); }
  std::vector<std::string> Journal() const { return test::JournalMessages(base_ / "QVNMD.jrn"); }
  // The letters each session's connection carried, from its "Session closed" line.
  std::vector<int> Carried() const {
    std::vector<int> carried;
    const std::string marker = " Session closed: ";
    for (const std::string& message : Journal()) {
      const size_t at = message.find(marker);
      if (at == std::string::npos || at == 0 || message.find_first_not_of("0123456789") != at) continue;
      const std::string rest = message.substr(at + marker.size());
      const size_t digits = rest.find_first_not_of("0123456789");
      const std::string tail = digits == std::string::npos ? "" : rest.substr(digits);
      EXPECT_TRUE(digits > 0 && (tail == " letters over one connection" || tail == " letter over one connection"))
          << message;
      if (digits > 0 && digits != std::string::npos) carried.push_back(std::stoi(rest.substr(0, digits)));
    }
    return carried;
  }

 private:
  test::TempDir base_;
  std::string database_;
};

// A server that holds each message `delay` seconds and closes a connection after `closeAfter` (0: never).
test::SmtpOptions Holding(double delay, int closeAfter = 0) {
  test::SmtpOptions options;
  options.delaySeconds = delay;
  options.closeAfter = closeAfter;
  return options;
}

// How many letters each recipient got at the server.
std::map<std::string, int> PerRecipient(const test::SmtpServer& smtp) {
  std::map<std::string, int> counts;
  for (const test::ReceivedMessage& m : smtp.Messages())
    for (const std::string& to : m.to) ++counts[to];
  return counts;
}

// Runs the daemon until `done`, then stops it.
void RunUntil(const ReuseBase& base, const std::function<bool()>& done) {
  test::Qvnmd daemon({"--base-dir", base.Path()});
  EXPECT_TRUE(test::WaitUntil(done)) << test::ReadFile(base.Path() + "/QVNMD.jrn") << daemon.Err();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Err();
}

void ExpectEachOnce(const test::SmtpServer& smtp, int clients) {
  const std::map<std::string, int> counts = PerRecipient(smtp);
  EXPECT_EQ(counts.size(), size_t(clients));
  for (const auto& [to, n] : counts) EXPECT_EQ(n, 1) << to;
}

TEST(ConnectionReuseDaemonTest, LettersShareConnectionsAndEachArrivesOnce) {
  constexpr int kClients = 12;
  test::SmtpServer smtp(Holding(0.2));
  ReuseBase base(kClients, smtp.Port(), 2, 5);
  RunUntil(base, [&] { return base.Sent() == kClients; });
  ExpectEachOnce(smtp, kClients);
  EXPECT_EQ(base.Failed(), 0);
  const std::vector<int> carried = base.Carried();
  EXPECT_EQ(std::accumulate(carried.begin(), carried.end(), 0), kClients);
  EXPECT_LT(carried.size(), size_t(kClients)) << "fewer connections than letters";
  for (int n : carried) EXPECT_LE(n, 5);
}

// The server ends each connection after two messages: the letter a session had taken next goes out
// over a new connection, not failed, and no letter is sent twice.
TEST(ConnectionReuseDaemonTest, AServerThatClosesAfterTwoLettersGetsTheRestOverNewConnections) {
  constexpr int kClients = 9;
  test::SmtpServer smtp(Holding(0.1, 2));
  ReuseBase base(kClients, smtp.Port(), 2, 5);
  RunUntil(base, [&] { return base.Sent() == kClients; });
  ExpectEachOnce(smtp, kClients);
  EXPECT_EQ(base.Failed(), 0);
  const std::vector<int> carried = base.Carried();
  EXPECT_EQ(std::accumulate(carried.begin(), carried.end(), 0), kClients);
  for (int n : carried) EXPECT_LE(n, 2);
}

// A stop while a session carries its letters: the letter under way finishes and is recorded, the
// waiting ones are given back; the next start mails exactly those.
TEST(ConnectionReuseDaemonTest, AStopInTheMiddleOfAReusedSessionLosesNothingAndSendsNothingTwice) {
  constexpr int kClients = 8;
  test::SmtpServer smtp(Holding(0.4));
  ReuseBase base(kClients, smtp.Port(), 1, 20);
  RunUntil(base, [&] { return smtp.Count() >= 2; });
  const int received = static_cast<int>(smtp.Count());
  EXPECT_LT(received, kClients);
  EXPECT_EQ(base.Sent(), received) << "every letter the server took is recorded, and no other";
  EXPECT_EQ(base.Failed(), 0);
  const std::vector<std::string> journal = base.Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(),
                      "Stopping: 1 letters were in flight, 0 sessions aborted, 0 results kept for the next start"),
            journal.end());

  RunUntil(base, [&] { return base.Sent() == kClients; });
  ExpectEachOnce(smtp, kClients);
  EXPECT_EQ(base.Failed(), 0);
}

}  // namespace
}  // namespace qvn
