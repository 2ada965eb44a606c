// The client against a real SMTP server (aiosmtpd), one table of server and client settings: plain,
// implicit TLS, STARTTLS, AUTH LOGIN, AUTH PLAIN over TLS, a refused password, a server without
// STARTTLS, and the server's certificate checked (refused self-signed, expired, for another host or
// from an unknown CA; accepted when TlsCAFile names its CA or TlsVerify=0); the message received
// equals the one the client meant to send.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>

#include "net/socket_errors.h"
#include "net/tls_context.h"
#include "request_runner.h"
#include "smtp/gateway_defaults.h"
#include "support/certificates.h"
#include "support/smtp_server.h"
#include "support/test_files.h"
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

// The server's side of TLS: none, from the first byte, or STARTTLS required.
enum class ServerTls { kNone, kImplicit, kStartTls };
// The certificate the server presents. kIssued: by the test CA, for localhost and 127.0.0.1;
// kExpired: the same, expired; kOtherHost: by the test CA, for relay.example alone; kSelfSigned: its
// own CA, for localhost.
enum class Cert { kIssued, kExpired, kOtherHost, kSelfSigned };
// What the client trusts: the system's store (which knows no test CA), the certificate's own CA as
// TlsCAFile (for kSelfSigned the certificate itself), or nothing, as with TlsVerify=0.
enum class Trust { kSystem, kCaFile, kVerifyOff };

struct Case {
  const char* name;
  ServerTls server;
  TSmtpTlsType client;   // the client's TLS mode
  Cert cert;             // when the server speaks TLS
  Trust trust;           // when the client speaks TLS
  const char* host;      // SMTPHost
  TSmtpAuthType auth;    // the client's; any but none makes the server require AUTH client01:s3cret
  const char* password;  // the client's
  bool from_after_open;  // the sender is set per letter after Open, as the gateway does
  int open_code;         // what Open answers: 0, or the code of the refusal
  long verify_error;     // the certificate check that refuses the server (X509_V_ERR_...), 0 when none
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char* kIp = "127.0.0.1";
constexpr const char* kName = "localhost";
constexpr ServerTls kPlainServer = ServerTls::kNone, kTlsServer = ServerTls::kImplicit,
                    kStartTlsServer = ServerTls::kStartTls;

const Case kCases[] = {
    {"Plain", kPlainServer, smtpTlsNone, Cert::kIssued, Trust::kSystem, kIp, smtpAuthNone, "", false, 0, 0},
    {"ImplicitTls", kTlsServer, smtpTlsImplicit, Cert::kIssued, Trust::kCaFile, kIp, smtpAuthNone, "", false, 0, 0},
    {"AuthLogin", kPlainServer, smtpTlsNone, Cert::kIssued, Trust::kSystem, kIp, smtpAuthLogin, "s3cret", false, 0, 0},
    {"AuthPlainOverTls", kTlsServer, smtpTlsImplicit, Cert::kSelfSigned, Trust::kVerifyOff, kIp, smtpAuthPlain,
     "s3cret", true, 0, 0},
    {"WrongPasswordLogin", kPlainServer, smtpTlsNone, Cert::kIssued, Trust::kSystem, kIp, smtpAuthLogin, "wrong", false,
     535, 0},
    {"WrongPasswordPlain", kPlainServer, smtpTlsNone, Cert::kIssued, Trust::kSystem, kIp, smtpAuthPlain, "wrong", false,
     535, 0},
    // STARTTLS: the name and the address of the host each match the certificate.
    {"StartTlsAuthLogin", kStartTlsServer, smtpTlsStartTls, Cert::kIssued, Trust::kCaFile, kName, smtpAuthLogin,
     "s3cret", false, 0, 0},
    {"StartTlsNoAuth", kStartTlsServer, smtpTlsStartTls, Cert::kIssued, Trust::kCaFile, kIp, smtpAuthNone, "", false, 0,
     0},
    {"StartTlsNotOffered", kPlainServer, smtpTlsStartTls, Cert::kIssued, Trust::kCaFile, kIp, smtpAuthLogin, "s3cret",
     false, 500, 0},
    // Each failed check has its own text; the fix named in the README makes the same server pass.
    {"SelfSignedRefused", kTlsServer, smtpTlsImplicit, Cert::kSelfSigned, Trust::kSystem, kName, smtpAuthNone, "",
     false, 500, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    {"SelfSignedRefusedBeforeAuth", kStartTlsServer, smtpTlsStartTls, Cert::kSelfSigned, Trust::kSystem, kName,
     smtpAuthLogin, "s3cret", false, 500, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    {"SelfSignedTrustedAsCaFile", kStartTlsServer, smtpTlsStartTls, Cert::kSelfSigned, Trust::kCaFile, kName,
     smtpAuthLogin, "s3cret", false, 0, 0},
    {"UnknownCaRefused", kTlsServer, smtpTlsImplicit, Cert::kIssued, Trust::kSystem, kIp, smtpAuthNone, "", false, 500,
     X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    {"ExpiredRefused", kStartTlsServer, smtpTlsStartTls, Cert::kExpired, Trust::kCaFile, kName, smtpAuthLogin, "s3cret",
     false, 500, X509_V_ERR_CERT_HAS_EXPIRED},
    {"ExpiredAcceptedWithoutVerify", kStartTlsServer, smtpTlsStartTls, Cert::kExpired, Trust::kVerifyOff, kName,
     smtpAuthLogin, "s3cret", false, 0, 0},
    {"OtherHostRefused", kTlsServer, smtpTlsImplicit, Cert::kOtherHost, Trust::kCaFile, kName, smtpAuthNone, "", false,
     500, X509_V_ERR_HOSTNAME_MISMATCH},
    {"AddressNotInCertificateRefused", kStartTlsServer, smtpTlsStartTls, Cert::kOtherHost, Trust::kCaFile, kIp,
     smtpAuthLogin, "s3cret", false, 500, X509_V_ERR_IP_ADDRESS_MISMATCH},
    {"OtherHostAcceptedWithoutVerify", kTlsServer, smtpTlsImplicit, Cert::kOtherHost, Trust::kVerifyOff, kName,
     smtpAuthNone, "", false, 0, 0},
};

// The test CA and the server certificates it issues, made once for the suite.
struct Certificates {
  ::qvn::test::Certificate authority = ::qvn::test::Certificate::SelfSigned("qvn test authority");
  ::qvn::test::Certificate issued =
      ::qvn::test::Certificate::IssuedBy(authority, "localhost", {.altNames = "IP:127.0.0.1"});
  ::qvn::test::Certificate expired =
      ::qvn::test::Certificate::IssuedBy(authority, "localhost", {.altNames = "IP:127.0.0.1", .expired = true});
  ::qvn::test::Certificate otherHost = ::qvn::test::Certificate::IssuedBy(authority, "relay.example");
  ::qvn::test::Certificate selfSigned = ::qvn::test::Certificate::SelfSigned("localhost");

  const ::qvn::test::Certificate& Of(Cert cert) const {
    switch (cert) {
      case Cert::kIssued:
        return issued;
      case Cert::kExpired:
        return expired;
      case Cert::kOtherHost:
        return otherHost;
      case Cert::kSelfSigned:
        break;
    }
    return selfSigned;
  }
  // The CA that makes `cert` valid.
  const ::qvn::test::Certificate& CaOf(Cert cert) const { return cert == Cert::kSelfSigned ? selfSigned : authority; }
};

const Certificates& TestCertificates() {
  static const Certificates certificates;
  return certificates;
}

// The gateway's client and TLS values, aimed at the server on `port`.
void ConfigureClient(TSslSmtpCli& client, net::TTlsContext& tls, int port) {
  ApplyGatewayDefaults(client, tls);
  client.Host = "127.0.0.1";
  client.Port = std::to_string(port);
  client.Message.HdrFrom = "QVN <sender@example.com>";
  client.Message.HdrTo = "client@example.org";
  client.Message.HdrSubject = "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN";
  client.FromName = "sender@example.com";
  client.AddRecipients("client@example.org", "", "");
  client.Message.OnGetData = [](int lineNum, char* line, int, bool& more) {
    if (lineNum > int(kBody.size())) {
      more = false;
      return;
    }
    std::strcpy(line, kBody[size_t(lineNum - 1)].c_str());
  };
}

// Where `line` is in the display, or npos.
size_t Find(const std::vector<std::string>& display, const std::string& prefix) {
  for (size_t i = 0; i < display.size(); ++i)
    if (display[i].rfind(prefix, 0) == 0) return i;
  return std::string::npos;
}

// What the client meant to send: its header block and body lines, each ended by CR LF.
std::string Intended(const TSslSmtpCli& client) {
  std::string message;
  for (const std::string& line : client.Message.HeaderLines().Lines) message += line + "\r\n";
  for (const std::string& line : kBody) message += line + "\r\n";
  return message;
}

class AiosmtpdTest : public ::testing::TestWithParam<Case> {};

TEST_P(AiosmtpdTest, OpenMailQuit) {
  const Case& c = GetParam();
  const Certificates& certs = TestCertificates();
  ::qvn::test::TempDir dir;
  SmtpOptions options;
  options.tls = c.server == ServerTls::kImplicit;
  options.starttls = c.server == ServerTls::kStartTls;
  options.certificate = &certs.Of(c.cert);
  if (c.auth != smtpAuthNone) options.auth = "client01:s3cret";
  SmtpServer server(options);

  net::TTlsContext context;
  TSslSmtpCli client;
  ConfigureClient(client, context, server.Port());
  client.Host = c.host;
  client.TlsType = c.client;
  if (c.trust == Trust::kVerifyOff) context.SetVerifyPeer(false);
  if (c.trust == Trust::kCaFile) {
    certs.CaOf(c.cert).WriteCertPem(dir / "ca.pem");
    context.SetCAFile(dir / "ca.pem");
  }
  client.AuthType = c.auth;
  client.Username = c.auth != smtpAuthNone ? "client01" : "";
  client.Password = c.password;
  if (c.from_after_open) client.FromName = "";
  std::vector<std::string> commands;
  client.OnCommand = [&](TSslSmtpCli&, const std::string& command) { commands.push_back(command); };
  RequestRunner run(client);

  const Outcome open = run.Open();
  if (c.open_code != 0) {
    EXPECT_EQ(open.errorCode, c.open_code);
    if (c.verify_error != 0) {
      EXPECT_EQ(open.errorMessage,
                "500 SSL certificate verify failed: " + std::string(X509_verify_cert_error_string(c.verify_error)) +
                    " (host " + c.host + ")");
      EXPECT_FALSE(client.Connected());
    } else if (c.server == ServerTls::kNone && c.client == smtpTlsStartTls) {
      EXPECT_EQ(open.errorMessage, "500 STARTTLS not offered by the server");
      EXPECT_EQ(commands, std::vector<std::string>{"EHLO " + net::LocalHostName()});
    } else {
      EXPECT_EQ(open.errorMessage.rfind(std::to_string(c.open_code) + " ", 0), 0u) << open.errorMessage;
    }
    // A server refused for its TLS gets nothing it could use: no password, no letter.
    if (c.client != smtpTlsNone) {
      for (const std::string& command : commands) EXPECT_NE(command.rfind("AUTH", 0), 0u) << command;
    }
    if (c.verify_error == 0 && c.client != smtpTlsStartTls) {
      EXPECT_EQ(run.Quit().errorCode, 0);
    }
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
  if (c.client == smtpTlsImplicit) {
    // The handshake comes first once connected (a name may have had addresses that refused before).
    const size_t tls = Find(run.display, "! Starting SSL handshake");
    ASSERT_NE(tls, std::string::npos);
    ASSERT_LT(tls + 2, run.display.size());
    EXPECT_EQ(run.display[tls - 1].rfind("! Connected to ", 0), 0u) << run.display[tls - 1];
    EXPECT_EQ(run.display[tls + 1].rfind("Secure connection with TLSv1.3, cipher ", 0), 0u) << run.display[tls + 1];
    EXPECT_EQ(run.display[tls + 2].rfind("< 220 ", 0), 0u) << run.display[tls + 2];
  }
  if (c.client == smtpTlsStartTls) {
    // Greeting, EHLO, STARTTLS and 220 in clear; the handshake; EHLO again; AUTH only after it.
    const size_t starttls = Find(run.display, "> STARTTLS");
    ASSERT_NE(starttls, std::string::npos);
    ASSERT_LT(starttls + 4, run.display.size());
    EXPECT_EQ(run.display[starttls + 1].rfind("< 220 ", 0), 0u) << run.display[starttls + 1];
    EXPECT_EQ(run.display[starttls + 2], "! Starting SSL handshake");
    EXPECT_EQ(run.display[starttls + 3].rfind("Secure connection with TLSv1.3, cipher ", 0), 0u);
    EXPECT_EQ(run.display[starttls + 4].rfind("> EHLO ", 0), 0u) << run.display[starttls + 4];
    EXPECT_LT(Find(run.display, "> EHLO "), starttls);
    if (c.auth != smtpAuthNone) {
      EXPECT_GT(Find(run.display, "> AUTH "), starttls + 4);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, AiosmtpdTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvn::smtp::test
