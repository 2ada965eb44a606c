// The client against a real SMTP server (aiosmtpd): plain, implicit TLS, AUTH LOGIN, AUTH PLAIN over TLS,
// a refused password; the message received equals the one the client meant to send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/ssl_context.h"
#include "request_runner.h"
#include "smtp/gateway_defaults.h"

namespace qvn::smtp::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One aiosmtpd process (scripts/smtp-server.py) on a loopback port, stopped with the object.
class RealServer {
 public:
  RealServer(const fs::path& dir, const std::vector<std::string>& options) : out_(dir / "mail") {
    fs::create_directories(out_);
    std::vector<std::string> args = {"/usr/bin/python3", std::string(QVN_SOURCE_DIR) + "/scripts/smtp-server.py",
                                     "--out", out_.string()};
    args.insert(args.end(), options.begin(), options.end());
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(pipeFds[1]);
    FILE* out = fdopen(pipeFds[0], "r");
    char line[128] = {0};
    if (fgets(line, sizeof line, out) != nullptr && std::sscanf(line, "READY %d", &port_) != 1) port_ = 0;
    fclose(out);
  }
  ~RealServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  // The N-th message received (1-based), waiting for it with a generous limit.
  bool Message(int n, std::string& envelope, std::string& content) const {
    fs::path env = out_ / ("message-" + std::to_string(n) + ".env");
    for (int i = 0; i < 1000 && !fs::exists(env); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(env)) return false;
    envelope = ReadFile(env);
    content = ReadFile(out_ / ("message-" + std::to_string(n) + ".eml"));
    return true;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class AiosmtpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qvn_aiosmtpd_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> TlsOptions() {
    std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                          " -out " + cert + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return {"--cert", cert, "--key", key};
  }

  // The gateway's client and TLS values, aimed at the server on `port`.
  void ConfigureClient(TSslSmtpCli& client, int port) {
    ApplyGatewayDefaults(client, tls_);
    client.Host = "127.0.0.1";
    client.Port = std::to_string(port);
    client.HdrFrom = "QVN <sender@example.com>";
    client.HdrTo = "client@example.org";
    client.HdrSubject = "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN";
    client.FromName = "sender@example.com";
    client.AddRecipients("client@example.org", "", "");
    std::vector<std::string> body = {"\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5!",
                                     "",
                                     ".",
                                     "..two dots",
                                     "Login: client01",
                                     std::string(900, 'w')};
    client.OnGetData = [body](int lineNum, char* line, int, bool& more) {
      if (lineNum > int(body.size())) {
        more = false;
        return;
      }
      std::strcpy(line, body[size_t(lineNum - 1)].c_str());
    };
  }

  // What the client meant to send: its header block and body lines, each ended by CR LF.
  static std::string Intended(const TSslSmtpCli& client, const std::vector<std::string>& body) {
    std::string message;
    for (const std::string& line : client.HeaderLines().Lines) message += line + "\r\n";
    for (const std::string& line : body) message += line + "\r\n";
    return message;
  }

  // Opens, sends one message and quits; answers the outcomes of the three requests.
  std::vector<Outcome> Deliver(TSslSmtpCli& client, RequestRunner& run) {
    std::vector<Outcome> outcomes = {run.Open()};
    if (outcomes[0].errorCode != 0) return outcomes;
    outcomes.push_back(run.Mail());
    outcomes.push_back(run.Quit());
    (void)client;
    return outcomes;
  }

  void ExpectDelivered(const RealServer& server, const TSslSmtpCli& client) {
    std::string envelope, content;
    ASSERT_TRUE(server.Message(1, envelope, content));
    EXPECT_EQ(envelope, "sender@example.com\nclient@example.org\n");
    std::vector<std::string> body = {"\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5!",
                                     "",
                                     ".",
                                     "..two dots",
                                     "Login: client01",
                                     std::string(900, 'w')};
    std::string intended = Intended(client, body);
    // The server keeps the content without the line break that ends the last line.
    EXPECT_TRUE(content == intended || content + "\r\n" == intended) << content;
    EXPECT_NE(content.find("From: \"QVN\" <sender@example.com>\r\n"), std::string::npos);
    EXPECT_NE(content.find("Subject: =?windows-1251?Q?=CF=F0=E8=E3=EB=E0=F8=E5=ED=E8=E5_-_QVN?=\r\n"),
              std::string::npos);
  }

  fs::path dir_;
  net::TSslContext tls_;  // outlives the clients of the test body
};

TEST_F(AiosmtpdTest, PlainTextDelivery) {
  RealServer server(dir_, {});
  ASSERT_NE(server.Port(), 0);
  TSslSmtpCli client;
  ConfigureClient(client, server.Port());
  RequestRunner run(client);
  EXPECT_EQ(Deliver(client, run), (std::vector<Outcome>{{smtpOpen, 0, ""}, {smtpMail, 0, ""}, {smtpQuit, 0, ""}}));
  ExpectDelivered(server, client);
}

TEST_F(AiosmtpdTest, ImplicitTlsDelivery) {
  RealServer server(dir_, TlsOptions());
  ASSERT_NE(server.Port(), 0);
  TSslSmtpCli client;
  ConfigureClient(client, server.Port());
  client.SslType = smtpTlsImplicit;
  RequestRunner run(client);
  EXPECT_EQ(Deliver(client, run), (std::vector<Outcome>{{smtpOpen, 0, ""}, {smtpMail, 0, ""}, {smtpQuit, 0, ""}}));
  ExpectDelivered(server, client);
  ASSERT_GE(run.display.size(), 3u);
  EXPECT_EQ(run.display[0], "! Starting SSL handshake");
  EXPECT_EQ(run.display[1].rfind("Secure connection with TLSv1.3, cipher ", 0), 0u) << run.display[1];
  EXPECT_EQ(run.display[2].rfind("< 220 ", 0), 0u) << run.display[2];
}

TEST_F(AiosmtpdTest, AuthLoginOverPlainText) {
  RealServer server(dir_, {"--auth", "client01:s3cret"});
  ASSERT_NE(server.Port(), 0);
  TSslSmtpCli client;
  ConfigureClient(client, server.Port());
  client.AuthType = smtpAuthLogin;
  client.Username = "client01";
  client.Password = "s3cret";
  RequestRunner run(client);
  EXPECT_EQ(Deliver(client, run), (std::vector<Outcome>{{smtpOpen, 0, ""}, {smtpMail, 0, ""}, {smtpQuit, 0, ""}}));
  EXPECT_TRUE(client.ESmtpSupported());
  ExpectDelivered(server, client);
  for (const std::string& line : run.display) EXPECT_EQ(line.find("czNjcmV0"), std::string::npos) << line;
}

TEST_F(AiosmtpdTest, AuthPlainOverTls) {
  std::vector<std::string> options = TlsOptions();
  options.insert(options.end(), {"--auth", "client01:s3cret"});
  RealServer server(dir_, options);
  ASSERT_NE(server.Port(), 0);
  TSslSmtpCli client;
  ConfigureClient(client, server.Port());
  client.SslType = smtpTlsImplicit;
  client.AuthType = smtpAuthPlain;
  client.Username = "client01";
  client.Password = "s3cret";
  client.FromName = "";  // as in the gateway: set per letter, after Open
  RequestRunner run(client);
  EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 0, ""}));
  client.FromName = "sender@example.com";
  EXPECT_EQ(run.Mail(), (Outcome{smtpMail, 0, ""}));
  EXPECT_EQ(run.Quit(), (Outcome{smtpQuit, 0, ""}));
  ExpectDelivered(server, client);
}

TEST_F(AiosmtpdTest, WrongPasswordFailsOpenWith535) {
  RealServer server(dir_, {"--auth", "client01:s3cret"});
  ASSERT_NE(server.Port(), 0);
  for (TSmtpAuthType type : {smtpAuthLogin, smtpAuthPlain}) {
    TSslSmtpCli client;
    ConfigureClient(client, server.Port());
    client.AuthType = type;
    client.Username = "client01";
    client.Password = "wrong";
    RequestRunner run(client);
    Outcome open = run.Open();
    EXPECT_EQ(open.errorCode, 535) << type;
    EXPECT_EQ(open.errorMessage.rfind("535 ", 0), 0u) << open.errorMessage;
    EXPECT_EQ(run.Quit().errorCode, 0);
  }
}

}  // namespace
}  // namespace qvn::smtp::test
