// TLS session resumption against a real OpenSSL server of the test's own, which notes for every
// connection whether the client offered a session and whether the handshake resumed it: the sessions
// of a shared context are offered to the same server only under the name they were verified for, a
// server that changed its certificate is verified again in full, and one that refuses resumption
// still serves. Each connection has a socket of its own, as each letter has.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_client.h"
#include "net/tls_context_cache.h"
#include "support/test_files.h"
#include "support/wait.h"
#include "test_peer.h"

namespace qvn::net {
namespace {

using ::qvn::test::Certificate;
using test::PeerConn;
using test::PumpUntil;
using test::TestServer;

// Answers "220 ok", then "221 bye" to the client's line. Each connection's handshake is noted as
// "<offered|none> <full|resumed|failed>"; the server's context (certificate, session settings) may be
// swapped between connections.
class ResumptionServer {
 public:
  explicit ResumptionServer(SSL_CTX* ctx) : ctx_(ctx) { SSL_CTX_set_client_hello_cb(ctx, NoteOffer, nullptr); }
  ~ResumptionServer() {
    server_.reset();  // its connections use the context
    SSL_CTX_free(ctx_);
  }
  void Swap(SSL_CTX* ctx) {
    SSL_CTX_set_client_hello_cb(ctx, NoteOffer, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    SSL_CTX_free(ctx_);
    ctx_ = ctx;
  }
  std::string Port() const { return server_->Port(); }
  // The handshakes noted since the last call, once there are `count` (a refused one is noted after the
  // client has gone).
  std::vector<std::string> Handshakes(size_t count) {
    ::qvn::test::WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock_);
      return handshakes_.size() >= count;
    });
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(handshakes_, {});
  }

 private:
  // A TLS 1.3 client offers a session as a pre-shared key, a TLS 1.2 one as a non-empty ticket.
  static int NoteOffer(SSL* ssl, int*, void*) {
    const unsigned char* data = nullptr;
    size_t len = 0;
    bool offered = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &len) == 1 ||
                   (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &len) == 1 && len > 0);
    *static_cast<bool*>(SSL_get_app_data(ssl)) = offered;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void Serve(PeerConn& c) {
    SSL_CTX* ctx;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ctx = ctx_;
      SSL_CTX_up_ref(ctx);
    }
    bool offered = false;
    SSL* ssl = SSL_new(ctx);
    SSL_set_app_data(ssl, &offered);
    SSL_set_fd(ssl, c.Fd());
    const bool accepted = SSL_accept(ssl) == 1;
    {
      std::lock_guard<std::mutex> guard(lock_);
      handshakes_.push_back(std::string(offered ? "offered " : "none ") + (!accepted                 ? "failed"
                                                                           : SSL_session_reused(ssl) ? "resumed"
                                                                                                     : "full"));
    }
    if (accepted) {
      PeerConn secure(-1, ssl);  // owns the session; the descriptor stays with `c`
      if (secure.WriteAll("220 ok\r\n") && secure.ReadExactly(6) == "QUIT\r\n") secure.WriteAll("221 bye\r\n");
      secure.ReadToEnd();
    } else {
      SSL_free(ssl);
    }
    ERR_clear_error();
    SSL_CTX_free(ctx);
  }

  std::mutex lock_;  // guards ctx_ and handshakes_
  SSL_CTX* ctx_;
  std::vector<std::string> handshakes_;
  std::unique_ptr<TestServer> server_ = std::make_unique<TestServer>([this](PeerConn& c) { Serve(c); });
};

// One connection as a letter's session makes it: a socket of its own over the shared context, the
// server's certificate checked for `peerName`. "ok" when the exchange went through, else why not.
std::string Converse(TTlsContext& context, const std::string& port, const std::string& peerName) {
  TTlsClient socket;
  socket.SetTlsContext(&context);
  socket.SetTlsPeerName(peerName);
  std::string received;
  int handshake = -1;
  bool closed = false;
  socket.OnSessionConnected = [&](TTcpClient&, uint16_t e) {
    if (e != 0) return void(closed = true);
    socket.SetTlsEnable(true);
    socket.StartTlsHandshake();
  };
  socket.OnTlsHandshakeDone = [&](TTlsClient&, uint16_t e, bool&) { handshake = e; };
  socket.OnDataAvailable = [&](TTcpClient& s, uint16_t) {
    char buf[256];
    int n = s.Receive(buf, sizeof buf);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    if (received == "220 ok\r\n") s.SendText("QUIT\r\n");
    if (received == "220 ok\r\n221 bye\r\n") s.Close();
  };
  socket.OnSessionClosed = [&](TTcpClient&, uint16_t) { closed = true; };
  socket.SetAddr("127.0.0.1");
  socket.SetPort(port);
  socket.Connect();
  if (!PumpUntil(socket, [&] { return closed || handshake == 1; })) return "timed out";
  if (handshake != 0) {
    std::string why = socket.TlsVerifyFailure();
    socket.Abort();
    return why.empty() ? "handshake failed" : why;
  }
  return received == "220 ok\r\n221 bye\r\n" ? "ok" : "received " + received;
}

// A certificate authority of the test, trusted through a CA file, and server contexts it issues.
struct Authority {
  Certificate ca;
  ::qvn::test::TempDir dir;
  explicit Authority(const std::string& name = "test authority") : ca(Certificate::SelfSigned(name)) {
    ca.WriteCertPem(CaFile());
  }
  std::string CaFile() const { return dir / "ca.pem"; }
  // A new key and certificate for localhost and 127.0.0.1, up to `maxVersion`.
  SSL_CTX* NewServer(int maxVersion) const {
    SSL_CTX* ctx = Certificate::IssuedBy(ca, "localhost", {.altNames = "IP:127.0.0.1"}).NewServerContext();
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    return ctx;
  }
  std::shared_ptr<TTlsContext> ClientContext(const std::string& port) const {
    return SharedClientContext(
        {.host = "localhost", .port = port, .tlsMode = 1, .verifyPeer = true, .caFile = CaFile()});
  }
};

struct Version {
  const char* name;
  int max;
};
const Version kVersions[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};

using Kinds = std::vector<std::string>;

TEST(TlsResumption, LaterConnectionsOfferTheSessionOnlyUnderTheNameItWasVerifiedFor) {
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.name);
    Authority authority;
    ResumptionServer server(authority.NewServer(v.max));
    auto context = authority.ClientContext(server.Port());
    for (const char* name : {"localhost", "localhost", "localhost", "127.0.0.1", "127.0.0.1", "localhost"})
      EXPECT_EQ(Converse(*context, server.Port(), name), "ok") << name;
    EXPECT_EQ(server.Handshakes(6), (Kinds{"none full", "offered resumed", "offered resumed", "none full",
                                           "offered resumed", "offered resumed"}));
  }
}

TEST(TlsResumption, AServerWithAnotherCertificateIsVerifiedInFull) {
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.name);
    Authority authority;
    ResumptionServer server(authority.NewServer(v.max));
    auto context = authority.ClientContext(server.Port());
    EXPECT_EQ(Converse(*context, server.Port(), "localhost"), "ok");
    EXPECT_EQ(Converse(*context, server.Port(), "localhost"), "ok");
    // A new key and certificate from the same authority: the session cannot be resumed there, and
    // the full handshake verifies the new certificate.
    server.Swap(authority.NewServer(v.max));
    EXPECT_EQ(Converse(*context, server.Port(), "localhost"), "ok");
    EXPECT_EQ(Converse(*context, server.Port(), "localhost"), "ok");
    // From an authority the client does not trust: the session kept is no way around the check.
    Authority stranger("another authority");
    server.Swap(stranger.NewServer(v.max));
    EXPECT_EQ(Converse(*context, server.Port(), "localhost"), "unable to get local issuer certificate");
    EXPECT_EQ(server.Handshakes(5),
              (Kinds{"none full", "offered resumed", "offered full", "offered resumed", "offered failed"}));
  }
}

TEST(TlsResumption, AServerThatRefusesResumptionStillServes) {
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.name);
    Authority authority;
    SSL_CTX* ctx = authority.NewServer(v.max);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    ResumptionServer server(ctx);
    auto context = authority.ClientContext(server.Port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Converse(*context, server.Port(), "localhost"), "ok");
    const Kinds kinds = server.Handshakes(3);
    EXPECT_EQ(kinds.size(), 3u);
    for (const std::string& kind : kinds) EXPECT_TRUE(kind.ends_with(" full")) << kind;
  }
}

// A session past the lifetime the server gave it is not offered: the next handshake is full again.
TEST(TlsResumption, ASessionPastItsLifetimeIsNotOffered) {
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.name);
    Authority authority;
    SSL_CTX* ctx = authority.NewServer(v.max);
    SSL_CTX_set_timeout(ctx, 1);  // the tickets' lifetime, in seconds
    ResumptionServer server(ctx);
    auto context = authority.ClientContext(server.Port());
    EXPECT_EQ(Converse(*context, server.Port(), "localhost"), "ok");
    const std::time_t kept = std::time(nullptr);
    ASSERT_TRUE(::qvn::test::WaitUntil([&] { return std::time(nullptr) >= kept + 2; }));
    EXPECT_EQ(Converse(*context, server.Port(), "localhost"), "ok");
    EXPECT_EQ(server.Handshakes(2), (Kinds{"none full", "none full"}));
  }
}

// Sessions on many threads share one context, as the gateways on the session threads do: every
// connection goes through, and most resume a session another thread's connection brought.
TEST(TlsResumption, ConnectionsOnManyThreadsShareTheContextAndItsSessions) {
  Authority authority;
  ResumptionServer server(authority.NewServer(TLS1_3_VERSION));
  auto context = authority.ClientContext(server.Port());
  constexpr int kThreads = 8, kRounds = 4;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) ok += Converse(*context, server.Port(), "localhost") == "ok";
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kRounds);
  const Kinds kinds = server.Handshakes(kThreads * kRounds);
  // A connection finds no session only while the others in flight hold every one kept: a few at most.
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), "offered resumed"), kThreads * kRounds / 2);
}

// One context per server and TLS settings; a CA file that changed gets a new one.
TEST(TlsResumption, SharedContextsByServerAndSettings) {
  Authority authority;
  const TTlsContextKey key{
      .host = "mail.test", .port = "465", .tlsMode = 1, .verifyPeer = true, .caFile = authority.CaFile()};
  auto first = SharedClientContext(key);
  EXPECT_EQ(SharedClientContext(key), first);
  auto with = [&key](auto change) {
    TTlsContextKey other = key;
    change(other);
    return other;
  };
  for (const TTlsContextKey& other :
       {with([](auto& k) { k.host = "other.test"; }), with([](auto& k) { k.port = "587"; }),
        with([](auto& k) { k.tlsMode = 2; }), with([](auto& k) { k.verifyPeer = false; }),
        with([](auto& k) { k.caFile = ""; })})
    EXPECT_NE(SharedClientContext(other), first) << other.host << " " << other.port;
  EXPECT_FALSE(SharedClientContext(with([](auto& k) { k.verifyPeer = false; }))->VerifyPeer());
  ::qvn::test::WriteFile(authority.CaFile(),
                         ::qvn::test::ReadFile(authority.CaFile()) + ::qvn::test::ReadFile(authority.CaFile()));
  EXPECT_NE(SharedClientContext(key), first);
}

}  // namespace
}  // namespace qvn::net
