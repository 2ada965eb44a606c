// The client against a real SMTP server (aiosmtpd), one table of server and client settings: plain,
// implicit TLS, AUTH LOGIN, AUTH PLAIN over TLS, a refused password; the message received equals the
// one the client meant to send.
#include <gtest/gtest.h>

#include <cstring>

#include "net/ssl_context.h"
#include "request_runner.h"
#include "smtp/gateway_defaults.h"
#include "support/smtp_server.h"
#include "support/wait.h"

namespace qvn::smtp::test {
namespace {

using ::qvn::test::ReceivedMessage;
using ::qvn::test::SmtpOptions;
using ::qvn::test::SmtpServer;

const std::vector<std::string> kBody = {"\xC7\xE4\xF0\xE0\xE2\xF1\xF2\xE2\xF3\xE9\xF2\xE5!",
                                        "",
                                        ".",
                                        "..two dots",
                                        "Login: client01",
                                        std::string(900, 'w')};

struct Case {
  const char* name;
  bool tls;              // implicit TLS on both ends
  TSmtpAuthType auth;    // the client's; any but none makes the server require AUTH client01:s3cret
  const char* password;  // the client's
  bool from_after_open;  // the sender is set per letter after Open, as the gateway does
  int open_code;         // what Open answers: 0, or the code of the refusal
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Plain", false, smtpAuthNone, "", false, 0},
    {"ImplicitTls", true, smtpAuthNone, "", false, 0},
    {"AuthLogin", false, smtpAuthLogin, "s3cret", false, 0},
    {"AuthPlainOverTls", true, smtpAuthPlain, "s3cret", true, 0},
    {"WrongPasswordLogin", false, smtpAuthLogin, "wrong", false, 535},
    {"WrongPasswordPlain", false, smtpAuthPlain, "wrong", false, 535},
};

// The gateway's client and TLS values, aimed at the server on `port`.
void ConfigureClient(TSslSmtpCli& client, net::TSslContext& tls, int port) {
  ApplyGatewayDefaults(client, tls);
  client.Host = "127.0.0.1";
  client.Port = std::to_string(port);
  client.HdrFrom = "QVN <sender@example.com>";
  client.HdrTo = "client@example.org";
  client.HdrSubject = "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN";
  client.FromName = "sender@example.com";
  client.AddRecipients("client@example.org", "", "");
  client.OnGetData = [](int lineNum, char* line, int, bool& more) {
    if (lineNum > int(kBody.size())) {
      more = false;
      return;
    }
    std::strcpy(line, kBody[size_t(lineNum - 1)].c_str());
  };
}

// What the client meant to send: its header block and body lines, each ended by CR LF.
std::string Intended(const TSslSmtpCli& client) {
  std::string message;
  for (const std::string& line : client.HeaderLines().Lines) message += line + "\r\n";
  for (const std::string& line : kBody) message += line + "\r\n";
  return message;
}

class AiosmtpdTest : public ::testing::TestWithParam<Case> {};

TEST_P(AiosmtpdTest, OpenMailQuit) {
  const Case& c = GetParam();
  SmtpOptions options;
  options.tls = c.tls;
  if (c.auth != smtpAuthNone) options.auth = "client01:s3cret";
  SmtpServer server(options);

  net::TSslContext context;
  TSslSmtpCli client;
  ConfigureClient(client, context, server.Port());
  if (c.tls) client.SslType = smtpTlsImplicit;
  client.AuthType = c.auth;
  client.Username = c.auth != smtpAuthNone ? "client01" : "";
  client.Password = c.password;
  if (c.from_after_open) client.FromName = "";
  RequestRunner run(client);

  const Outcome open = run.Open();
  if (c.open_code != 0) {
    EXPECT_EQ(open.errorCode, c.open_code);
    EXPECT_EQ(open.errorMessage.rfind(std::to_string(c.open_code) + " ", 0), 0u) << open.errorMessage;
    EXPECT_EQ(run.Quit().errorCode, 0);
    EXPECT_EQ(server.Count(), 0u);
    return;
  }
  EXPECT_EQ(open, (Outcome{smtpOpen, 0, ""}));
  if (c.from_after_open) client.FromName = "sender@example.com";
  EXPECT_EQ(run.Mail(), (Outcome{smtpMail, 0, ""}));
  EXPECT_EQ(run.Quit(), (Outcome{smtpQuit, 0, ""}));

  ASSERT_TRUE(::qvn::test::WaitUntil([&] { return server.Count() >= 1; }));
  const ReceivedMessage received = server.Messages().at(0);
  EXPECT_EQ(received.from, "sender@example.com");
  EXPECT_EQ(received.to, std::vector<std::string>{"client@example.org"});
  // The server may keep the content without the line break that ends the last line.
  EXPECT_TRUE(received.content == Intended(client) || received.content + "\r\n" == Intended(client))
      << received.content;
  EXPECT_NE(received.content.find("From: \"QVN\" <sender@example.com>\r\n"), std::string::npos);
  EXPECT_NE(received.content.find("Subject: =?windows-1251?Q?=CF=F0=E8=E3=EB=E0=F8=E5=ED=E8=E5_-_QVN?=\r\n"),
            std::string::npos);

  if (c.auth != smtpAuthNone) {
    EXPECT_TRUE(client.ESmtpSupported());
  }
  for (const std::string& line : run.display) EXPECT_EQ(line.find("czNjcmV0"), std::string::npos) << line;
  if (c.tls) {
    ASSERT_GE(run.display.size(), 3u);
    EXPECT_EQ(run.display[0], "! Starting SSL handshake");
    EXPECT_EQ(run.display[1].rfind("Secure connection with TLSv1.3, cipher ", 0), 0u) << run.display[1];
    EXPECT_EQ(run.display[2].rfind("< 220 ", 0), 0u) << run.display[2];
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, AiosmtpdTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvn::smtp::test
