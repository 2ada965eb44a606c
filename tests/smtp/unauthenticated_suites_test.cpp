// A server that offers only anonymous (no certificate) or NULL (no encryption) TLS suites is refused in
// the handshake, before the password could go out: the client's context allows neither, whatever the
// cipher list's text and the host's OpenSSL configuration say. Verification is off, so nothing but the
// suites can refuse the server.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "net/tls_context.h"
#include "request_runner.h"
#include "smtp/gateway_defaults.h"
#include "support/certificates.h"
#include "support/free_port.h"

namespace qvn::smtp::test {
namespace {

// A TLS 1.2 server offering only the suites of `ciphers` (security level 0 lets it offer them) to one
// client; whether a handshake completed.
class WeakSuiteServer {
 public:
  WeakSuiteServer(const std::string& ciphers, bool withCertificate) {
    ctx_ =
        withCertificate ? ::qvn::test::Certificate::SelfSigned().NewServerContext() : SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_security_level(ctx_, 0);
    if (SSL_CTX_set_cipher_list(ctx_, ciphers.c_str()) != 1) throw std::runtime_error("cipher list " + ciphers);
    listen_ = ::qvn::test::ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~WeakSuiteServer() {
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }
  std::string PortText() const { return std::to_string(port_); }
  bool HandshakeCompleted() const { return completed_; }

 private:
  void Serve() {
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      completed_ = true;
      const std::string greeting = "220 weak\r\n";
      SSL_write(ssl, greeting.data(), int(greeting.size()));
      char buffer[256];
      SSL_read(ssl, buffer, sizeof buffer);  // the client's EHLO, or its close
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> completed_{false};
};

TEST(UnauthenticatedSuites, AreRefusedBeforeAnyAuth) {
  struct Case {
    const char* name;
    const char* ciphers;
    bool withCertificate;
  };
  const Case cases[] = {
      {"Anonymous", "aNULL", false},
      {"NullEncryption", "eNULL", true},
  };
  // The default list, and one whose text asks for security level 0: the context holds level 2.
  const std::string defaultList = "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH";
  for (const Case& c : cases)
    for (const std::string& list : {defaultList, defaultList + ":@SECLEVEL=0"}) {
      SCOPED_TRACE(std::string(c.name) + " against " + list);
      WeakSuiteServer server(c.ciphers, c.withCertificate);
      net::TTlsContext tls;
      TSslSmtpCli client;
      ApplyGatewayDefaults(client, tls);
      EXPECT_EQ(tls.CipherList(), defaultList);
      tls.SetCipherList(list);
      tls.SetVerifyPeer(false);
      client.Host = "127.0.0.1";
      client.Port = server.PortText();
      client.TlsType = smtpTlsImplicit;
      client.AuthType = smtpAuthLogin;
      client.Username = "user";
      client.Password = "secret";
      RequestRunner run(client);
      EXPECT_EQ(run.Open(), (Outcome{smtpOpen, 500, "SSL Handshake failed"}));
      EXPECT_FALSE(client.Connected());
      EXPECT_TRUE(std::none_of(run.display.begin(), run.display.end(),
                               [](const std::string& line) { return line.starts_with("> AUTH"); }));
      EXPECT_FALSE(server.HandshakeCompleted());
    }
}

}  // namespace
}  // namespace qvn::smtp::test
