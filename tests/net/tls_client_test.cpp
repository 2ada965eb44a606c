// TLS inside the socket against a real OpenSSL server on loopback: the context the gateway's values
// give, handshakes and negotiated values, bulk data both ways, data queued before the handshake,
// failures (plaintext server, peer closing mid-handshake) and 32 threads at once.
#include "net/tls_client.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/test_files.h"
#include "test_peer.h"

namespace qvn::net {
namespace {

using test::PeerConn;
using test::PumpUntil;
using test::TestServer;

// Builds n deterministic bytes, so a dropped, duplicated or reordered chunk shows up as a
// mismatch. For example, i=0 gives 0, i=1 gives 131 and i=2 gives 262 & 0xFF = 6; from i=977 on,
// the i/977 term adds one more.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// A TLS client socket that starts the handshake in OnSessionConnected, as the SMTP client does, and
// records what happens.
struct Client {
  // Declared before `socket`, so it is destroyed after it. The socket holds only the pointer given
  // at SetTlsContext below.
  TTlsContext context;
  TTlsClient socket;
  // Filled by OnDataAvailable and compared whole by the tests.
  std::string received;
  // Holds "connected e", "handshake e" and "closed e" in arrival order. Tests compare exact
  // sequences, so an extra or reordered callback fails them.
  std::vector<std::string> events;
  // Counts OnDataSent calls; the tests expect exactly one after each single send or queued batch.
  int dataSent = 0;

  // With false, TLS starts only if the test enabled it before Connect or installs its own
  // OnSessionConnected.
  explicit Client(bool startInHandler = true) {
    context.SetVerifyPeer(false);  // the test servers' certificates are self-signed
    socket.SetTlsContext(&context);
    // Only a successful connect (e == 0) starts TLS; a failed one is just recorded.
    socket.OnSessionConnected = [this, startInHandler](TTcpClient&, uint16_t e) {
      events.push_back("connected " + std::to_string(e));
      if (e == 0 && startInHandler) {
        socket.SetTlsEnable(true);
        socket.StartTlsHandshake();
      }
    };
    // The disconnect flag is left untouched here; tests that need it replace this handler.
    socket.OnTlsHandshakeDone = [this](TTlsClient&, uint16_t e, bool&) {
      events.push_back("handshake " + std::to_string(e));
    };
    // Each event reads one chunk of at most 4096 bytes, so the bulk tests finish only if later
    // events deliver the rest.
    socket.OnDataAvailable = [this](TTcpClient& s, uint16_t) {
      char buf[4096];
      int n = s.Receive(buf, sizeof buf);
      if (n > 0) received.append(buf, static_cast<size_t>(n));
    };
    socket.OnDataSent = [this](TTcpClient&, uint16_t) { ++dataSent; };
    socket.OnSessionClosed = [this](TTcpClient&, uint16_t e) { events.push_back("closed " + std::to_string(e)); };
  }
  // Loopback only, matching TestServer's default listen address.
  void Connect(const std::string& port) {
    socket.SetAddr("127.0.0.1");
    socket.SetPort(port);
    socket.Connect();
  }
  // Matches whole event strings, so "handshake 0" never matches "handshake 1".
  bool Has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
  // Pumps the socket's own event queue on the calling thread, with the same 30 s default as
  // PumpUntil.
  bool Pump(const std::function<bool()>& done, int limitMs = 30000) { return PumpUntil(socket, done, limitMs); }
};

// Compares the prepared context with a fresh TLS_client_method context, so only the settings
// TTlsContext applies can differ. No context exists until PrepareContext.
TEST(TlsContext, DefaultsGiveTheExpectedOpenSslContext) {
  TTlsContext c;
  EXPECT_TRUE(c.VerifyPeer());
  c.SetVerifyPeer(false);
  EXPECT_EQ(c.Context(), nullptr);
  c.PrepareContext();
  SSL_CTX* ctx = c.Context();
  ASSERT_NE(ctx, nullptr);
  SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get_verify_depth(ctx), 0);
  // Client-side session caching without OpenSSL's internal store.
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  EXPECT_EQ(SSL_CTX_get_options(ctx), SSL_CTX_get_options(fresh));
  EXPECT_EQ(SSL_CTX_get_timeout(ctx), SSL_CTX_get_timeout(fresh));
  EXPECT_EQ(SSL_CTX_sess_get_cache_size(ctx), SSL_CTX_sess_get_cache_size(fresh));
  // The fresh context gets the same string, so the cipher counts compare with what OpenSSL itself
  // enables from CipherList's default.
  SSL_CTX_set_cipher_list(fresh, "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH");
  EXPECT_EQ(sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(ctx)), sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(fresh)));
  EXPECT_EQ(c.CipherList(), "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH");
  SSL_CTX_free(fresh);

  // A second PrepareContext after a setting changed rebuilds the context with the new verify
  // values.
  c.SetVerifyPeer(true);
  c.PrepareContext();
  EXPECT_EQ(SSL_CTX_get_verify_mode(c.Context()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_depth(c.Context()), 9);
}

// An empty list is refused with a plain message. An unknown one fails inside OpenSSL and carries
// its error text. Neither leaves a context or queued errors.
TEST(TlsContext, BadCipherListsAreRefusedAndLeaveNoContext) {
  TTlsContext c;
  c.SetCipherList("");
  try {
    c.PrepareContext();
    ADD_FAILURE();
  } catch (const ESslContextException& e) {
    EXPECT_STREQ(e.what(), "Cipher list empty");
    EXPECT_STREQ(e.ClassName(), "ESslContextException");
  }
  c.SetCipherList("NO-SUCH-CIPHER");
  try {
    c.PrepareContext();
    ADD_FAILURE();
  } catch (const ESslContextException& e) {
    std::string text = e.what();
    // The message is CRLF, the step text and CRLF, followed by OpenSSL's lines, each ending in
    // CRLF.
    EXPECT_EQ(text.rfind("\r\nError loading cipher list\r\n", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_NE(text.find("no cipher match"), std::string::npos) << text;
  }
  EXPECT_EQ(c.Context(), nullptr);
  // The queue is drained on failure, so later OpenSSL calls on this thread see no stale errors.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Two errors are queued for each call, so the newline counts show whether the flag reports one
// entry or all of them.
TEST(TlsContext, OpenSslErrorQueueText) {
  LoadTlsLibrary();  // the error strings come with the library
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
  // With false only one entry is written: the leading CRLF plus one CRLF-terminated error line
  // gives 2 newlines.
  std::string first = LastOpenSslErrorText("", false);
  EXPECT_EQ(first.rfind("\r\nerror:", 0), 0u);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2);
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
  // With a step and true: the leading CRLF, "Step" and CRLF, then one line per error, gives 1 + 1
  // + 2 = 4 newlines.
  std::string all = LastOpenSslErrorText("Step", true);
  EXPECT_EQ(all.rfind("\r\nStep\r\nerror:", 0), 0u);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4) << all;
  EXPECT_NE(all.find("wrong version number"), std::string::npos);
  UnloadTlsLibrary();
}

// StartTlsHandshake does nothing while TlsEnable is false. With TLS on but no context it throws
// instead of handshaking.
TEST(TlsClient, StartWithoutTlsOrContext) {
  TTlsClient s;
  s.StartTlsHandshake();  // TlsEnable false: nothing
  EXPECT_EQ(s.HandshakeState(), tlsHandshakeNone);
  s.SetTlsEnable(true);
  try {
    s.StartTlsHandshake();
    ADD_FAILURE();
  } catch (const ESslContextException& e) {
    EXPECT_STREQ(e.what(), "SSL requires a context object");
  }
}

TEST(TlsClient, HandshakeNegotiatedValuesBulkEchoAndCleanClose) {
  TestServer server([](PeerConn& c) { c.Echo(); }, true);
  Client cl;
  cl.Connect(server.Port());
  // Waits for either outcome, so a failed handshake fails the next assert instead of timing out.
  ASSERT_TRUE(cl.Pump([&] { return cl.Has("handshake 0") || cl.Has("handshake 1"); }));
  ASSERT_TRUE(cl.Has("handshake 0"));
  EXPECT_EQ(cl.socket.HandshakeState(), tlsHandshakeDone);
  // The echo server's context has no version cap, so TLS 1.3 is expected.
  EXPECT_EQ(cl.socket.NegotiatedVersion(), "TLSv1.3");
  EXPECT_NE(cl.socket.NegotiatedCipher(), "Unknown");
  EXPECT_GE(cl.socket.CipherSecretBits(), 128);
  EXPECT_GE(cl.socket.CipherTotalBits(), cl.socket.CipherSecretBits());

  // 10 MiB, far more than one TLS record. Send accepts it whole, and the echo must come back byte
  // for byte.
  const std::string data = Pattern(10 * 1024 * 1024);
  EXPECT_EQ(cl.socket.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  ASSERT_TRUE(cl.Pump([&] { return cl.received.size() >= data.size() && cl.dataSent > 0; }));
  EXPECT_TRUE(cl.received == data);
  // One OnDataSent for the whole buffer, not one per write.
  EXPECT_EQ(cl.dataSent, 1);

  cl.socket.Close();  // TLS shutdown first; the close completes from the loop
  ASSERT_TRUE(cl.Pump([&] { return cl.Has("closed 0"); }));
  EXPECT_EQ(cl.socket.State(), wsClosed);
  // After the close, the negotiated values read "Unknown"/0 and TlsEnable is off. A reused socket
  // must enable TLS again.
  EXPECT_EQ(cl.socket.NegotiatedVersion(), "Unknown");
  EXPECT_EQ(cl.socket.NegotiatedCipher(), "Unknown");
  EXPECT_EQ(cl.socket.CipherSecretBits(), 0);
  EXPECT_EQ(cl.socket.CipherTotalBits(), 0);
  EXPECT_FALSE(cl.socket.TlsEnable());
}

// ResetTlsSession clears the negotiated values on a live connection. Abort then ends it without
// pumping for a close event.
TEST(TlsClient, ResetTlsSessionClearsNegotiatedValues) {
  TestServer server([](PeerConn& c) { c.Echo(); }, true);
  Client cl;
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.Has("handshake 0"); }));
  EXPECT_NE(cl.socket.NegotiatedVersion(), "Unknown");
  cl.socket.ResetTlsSession();
  EXPECT_EQ(cl.socket.NegotiatedVersion(), "Unknown");
  EXPECT_EQ(cl.socket.NegotiatedCipher(), "Unknown");
  EXPECT_EQ(cl.socket.CipherSecretBits(), 0);
  EXPECT_EQ(cl.socket.CipherTotalBits(), 0);
  EXPECT_EQ(cl.socket.HandshakeState(), tlsHandshakeNone);
  cl.socket.Abort();
}

// The server reads exactly 14 bytes: "queued" (6) plus " early\r\n" (8).
TEST(TlsClient, DataQueuedBeforeTheHandshakeLeavesAfterIt) {
  std::string got;
  TestServer server(
      [&](PeerConn& c) {
        got = c.ReadExactly(14);
        c.WriteAll("ok");
        c.ReadToEnd();
      },
      true);
  Client cl;
  // Replaces the Client handler. Bytes put in the send buffer before the handshake and text sent
  // while it runs are both held until it ends, then leave in one batch (dataSent 1).
  cl.socket.OnSessionConnected = [&](TTcpClient&, uint16_t e) {
    cl.events.push_back("connected " + std::to_string(e));
    cl.socket.SetTlsEnable(true);
    cl.socket.PutDataInSendBuffer("queued", 6);
    cl.socket.StartTlsHandshake();
    cl.socket.SendText(" early\r\n");  // Send during the handshake queues as well
  };
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.received == "ok" && cl.dataSent > 0; }));
  EXPECT_EQ(got, "queued early\r\n");
  EXPECT_EQ(cl.dataSent, 1);
  // The handshake report comes second, right after "connected 0".
  EXPECT_EQ(cl.events[1], "handshake 0");  // after the handshake, never before
  cl.socket.Abort();
}

// Client(false) keeps OnSessionConnected from starting TLS. TlsEnable set before Connect makes the
// socket start it itself. The server sends a banner, then its TLS close.
TEST(TlsClient, HandshakeStartedByTheSocketWhenEnabledBeforeConnect) {
  TestServer server(
      [](PeerConn& c) {
        c.WriteAll("220 secure\r\n");
        c.CloseTls();
      },
      true);
  Client cl(false);
  cl.socket.SetTlsEnable(true);
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.Has("closed 0"); }));
  EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "handshake 0", "closed 0"}));
  // The banner arrives before "closed 0" is reported.
  EXPECT_EQ(cl.received, "220 secure\r\n");  // every byte before the close
}

// The server first reads 19 plaintext bytes, "plain first\r\n" (13) plus "tail\r\n" (6), then runs
// TLS on the same fd.
TEST(TlsClient, TlsStartsOnAConnectionThatAlreadyCarriedPlaintext) {
  std::string plain;
  TestServer server([&](PeerConn& c) {
    plain = c.ReadExactly(19);
    SSL_CTX* ctx = ::qvn::test::Certificate::SelfSigned().NewServerContext();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.Fd());
    if (SSL_accept(ssl) == 1) {
      PeerConn secure(-1, ssl);  // owns the session; the fd stays with `c`
      secure.Echo();
      ssl = nullptr;
    }
    // Reached with a live session only when SSL_accept failed.
    if (ssl != nullptr) SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  Client cl(false);
  cl.socket.OnSessionConnected = [&](TTcpClient& s, uint16_t e) {
    cl.events.push_back("connected " + std::to_string(e));
    s.SendText("plain first\r\n");
    s.PutDataInSendBuffer("tail\r\n", 6);  // still in the plain buffer when TLS starts: it leaves first
    cl.socket.SetTlsEnable(true);
    cl.socket.StartTlsHandshake();
    cl.socket.SendText("secure\r\n");  // plaintext for the TLS session, sent once it is up
  };
  cl.Connect(server.Port());
  // Stops on the echoed text or on a failed handshake, whichever comes first.
  ASSERT_TRUE(cl.Pump([&] { return cl.received == "secure\r\n" || cl.Has("handshake 1"); }));
  EXPECT_EQ(plain, "plain first\r\ntail\r\n");
  EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "handshake 0"}));
  EXPECT_EQ(cl.received, "secure\r\n");
  cl.socket.Close();
  ASSERT_TRUE(cl.Pump([&] { return cl.Has("closed 0"); }));
}

// The peer name: sent as SNI when it is a DNS name, never when it is an address, and checked against
// the certificate's names when the context verifies the peer; a refusal says why.
TEST(TlsClient, PeerNameIsSentAsSniAndCheckedAgainstTheCertificate) {
  // The authority signs a certificate for "mail.test"; the client trusts only the authority,
  // through ca.pem.
  const auto authority = ::qvn::test::Certificate::SelfSigned("test authority");
  const auto certificate = ::qvn::test::Certificate::IssuedBy(authority, "mail.test");
  ::qvn::test::TempDir dir;
  authority.WriteCertPem(dir / "ca.pem");
  std::mutex lock;
  std::vector<std::string> names;  // the SNI of each accepted session, "-" for none
  // The server is plain (no tls flag), so the handler runs TLS itself with the issued certificate.
  // This lets it read the SNI each session sent.
  TestServer server([&](PeerConn& c) {
    SSL_CTX* ctx = certificate.NewServerContext();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.Fd());
    if (SSL_accept(ssl) == 1) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard<std::mutex> guard(lock);
        names.push_back(sni != nullptr ? sni : "-");
      }
      PeerConn secure(-1, ssl);  // owns the session; the fd stays with `c`
      secure.WriteAll("220 ok\r\n");
      secure.ReadToEnd();
      ssl = nullptr;
    }
    if (ssl != nullptr) SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  struct Case {
    const char* peerName;
    bool verify;
    const char* refusal;  // null: the handshake succeeds
    const char* sni;
  };
  // The cases cover a DNS name with verification (SNI sent), an address without verification (no
  // SNI, handshake succeeds), an address with verification, and a wrong DNS name. The last two are
  // refused.
  for (const Case& c : {Case{"mail.test", true, nullptr, "mail.test"}, Case{"127.0.0.1", false, nullptr, "-"},
                        Case{"127.0.0.1", true, "IP address mismatch", nullptr},
                        Case{"other.test", true, "hostname mismatch", nullptr}}) {
    SCOPED_TRACE(c.peerName);
    Client cl;
    // Each case builds a fresh Client, so the verify flag, CA file and peer name are set before
    // its Connect.
    cl.context.SetVerifyPeer(c.verify);
    cl.context.SetCAFile(dir / "ca.pem");
    cl.socket.SetTlsPeerName(c.peerName);
    cl.Connect(server.Port());
    if (c.refusal == nullptr) {
      ASSERT_TRUE(cl.Pump([&] { return cl.received == "220 ok\r\n"; }));
      EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "handshake 0"}));
      EXPECT_EQ(cl.socket.TlsVerifyFailure(), "");
      // `names` is written by the server's worker threads, so it is read under the same lock.
      std::lock_guard<std::mutex> guard(lock);
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names.back(), c.sni);
    } else {
      // A refusal reports handshake 1, keeps its reason in TlsVerifyFailure and delivers no
      // application data.
      ASSERT_TRUE(cl.Pump([&] { return cl.Has("handshake 1"); }));
      EXPECT_EQ(cl.socket.TlsVerifyFailure(), c.refusal);
      EXPECT_EQ(cl.received, "");
    }
    cl.socket.Abort();
  }
}

// Every session has a context of its own: the CA certificates are read once per file, and again only
// when the file changed.
TEST(TlsContext, ContextsShareTheTrustStoreOfTheirCaFileUntilItChanges) {
  ::qvn::test::TempDir dir;
  ::qvn::test::Certificate::SelfSigned("first authority").WriteCertPem(dir / "ca.pem");
  // Each call builds, prepares and drops its own TTlsContext, returning its store pointer and the
  // number of objects in it.
  auto storeOf = [&] {
    TTlsContext c;
    c.SetVerifyPeer(true);
    c.SetCAFile(dir / "ca.pem");
    c.PrepareContext();
    X509_STORE* store = SSL_CTX_get_cert_store(c.Context());
    return std::make_pair(store, sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
  };
  auto first = storeOf();
  EXPECT_EQ(first.second, 1);
  // Two separate contexts give the same store pointer while ca.pem is unchanged.
  EXPECT_EQ(storeOf().first, first.first);
  const auto second = ::qvn::test::Certificate::SelfSigned("second authority");
  std::string pem = ::qvn::test::ReadFile(dir / "ca.pem");
  second.WriteCertPem(dir / "second.pem");
  ::qvn::test::WriteFile(dir / "ca.pem", pem + ::qvn::test::ReadFile(dir / "second.pem"));
  // ca.pem now holds both authorities, so the next context loads a store with 2 objects.
  auto changed = storeOf();
  EXPECT_EQ(changed.second, 2);
}

// A missing file and a file without a PEM certificate fail the same way: the message names the
// path, no context is left and the error queue is empty.
TEST(TlsContext, AnUnreadableCaFileFailsThePreparationWithItsName) {
  ::qvn::test::TempDir dir;
  ::qvn::test::WriteFile(dir / "empty.pem", "no certificate here\n");
  for (const std::string& file : {dir / "missing.pem", dir / "empty.pem"}) {
    TTlsContext c;
    c.SetVerifyPeer(true);
    c.SetCAFile(file);
    try {
      c.PrepareContext();
      ADD_FAILURE() << file;
    } catch (const ESslContextException& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot load the CA certificates in " + file);
    }
    EXPECT_EQ(c.Context(), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// The client starts TLS against a server that speaks plaintext. The handshake fails (1), the close
// carries 10053, and the handshake state falls back to none.
TEST(TlsClient, PlaintextServerFailsTheHandshakeWithConnectionAborted) {
  TestServer server([](PeerConn& c) {
    c.WriteAll("220 plain.example ESMTP\r\n");
    c.ReadToEnd();
  });
  Client cl;
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.events.size() >= 3; }));
  EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "handshake 1", "closed 10053"}));
  EXPECT_EQ(cl.socket.State(), wsClosed);
  EXPECT_EQ(cl.socket.HandshakeState(), tlsHandshakeNone);
}

// The handler aborts inside the failed handshake, so the only close reported is the abort's own
// "closed 0".
TEST(TlsClient, HandshakeHandlerThatAbortsReportsOnlyItsOwnClose) {
  TestServer server([](PeerConn& c) {
    c.WriteAll("220 plain\r\n");
    c.ReadToEnd();
  });
  Client cl;
  cl.socket.OnTlsHandshakeDone = [&](TTlsClient& s, uint16_t e, bool&) {
    cl.events.push_back("handshake " + std::to_string(e));
    s.Abort();
  };
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.socket.State() == wsClosed; }));
  // Drains anything still queued, so a second close report would show in `events`.
  cl.socket.ProcessPending();
  EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "handshake 1", "closed 0"}));
}

// The handler returns at once and PeerConn's destructor closes the fd mid-handshake. Only the
// "closed" prefix is checked, not its code.
TEST(TlsClient, PeerClosingDuringTheHandshake) {
  TestServer server([](PeerConn&) {});  // accepts and closes without a word
  Client cl;
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.events.size() >= 3; }));
  ASSERT_EQ(cl.events.size(), 3u);
  EXPECT_EQ(cl.events[1], "handshake 1");
  EXPECT_EQ(cl.events[2].rfind("closed", 0), 0u);
  EXPECT_EQ(cl.socket.State(), wsClosed);
}

// Setting the flag in OnTlsHandshakeDone makes the socket close after a successful handshake.
TEST(TlsClient, DisconnectFromTheHandshakeHandlerCloses) {
  TestServer server([](PeerConn& c) { c.Echo(); }, true);
  Client cl;
  cl.socket.OnTlsHandshakeDone = [&](TTlsClient&, uint16_t e, bool& disconnect) {
    cl.events.push_back("handshake " + std::to_string(e));
    disconnect = true;
  };
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.Has("closed 0"); }));
  EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "handshake 0", "closed 0"}));
}

// The server is capped at TLS 1.2 because TLS 1.3 has no renegotiation. It waits for the 3 bytes
// "go\n" before requesting it.
TEST(TlsClient, SecureRenegotiationByTheServerIsAllowed) {
  TestServer server(
      [](PeerConn& c) {
        c.ReadExactly(3);
        SSL_renegotiate(c.Ssl());
        SSL_do_handshake(c.Ssl());  // sends the HelloRequest; the new handshake runs inside the reads
        c.Echo();
      },
      true, "127.0.0.1", 0, TLS1_2_VERSION);
  Client cl;
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.Has("handshake 0"); }));
  EXPECT_EQ(cl.socket.NegotiatedVersion(), "TLSv1.2");
  cl.socket.SendText("go\n");
  // A count of 2 means the client finished the server-requested handshake.
  ASSERT_TRUE(cl.Pump([&] { return cl.socket.HandshakeCount() == 2; }));
  cl.socket.SendText("after\r\n");  // written while the new handshake is still running

  cl.socket.SendText("after\r\n");
  ASSERT_TRUE(cl.Pump([&] { return cl.received == "after\r\n"; }));
  EXPECT_EQ(cl.socket.State(), wsConnected);
  // The renegotiation is not reported to OnTlsHandshakeDone.
  EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "handshake 0"}));  // reported once
  cl.socket.Abort();
}

// An exception from OnDataAvailable reaches OnBgException, and the connection ends closed with TLS
// off.
TEST(TlsClient, HandlerErrorsOverTlsAbortTheConnection) {
  TestServer server([](PeerConn& c) { c.Echo(); }, true);
  Client cl;
  std::vector<std::string> bg;
  cl.socket.OnBgException = [&](TEventTarget&, const std::exception& e, bool&) { bg.push_back(e.what()); };
  cl.socket.OnDataAvailable = [](TTcpClient& s, uint16_t) {
    char buf[64];
    s.Receive(buf, sizeof buf);
    throw std::runtime_error("reply handler failed");
  };
  cl.Connect(server.Port());
  ASSERT_TRUE(cl.Pump([&] { return cl.Has("handshake 0"); }));
  cl.socket.SendText("ping\r\n");
  ASSERT_TRUE(cl.Pump([&] { return !bg.empty(); }));
  EXPECT_EQ(bg, std::vector<std::string>{"reply handler failed"});
  EXPECT_EQ(cl.socket.State(), wsClosed);
  EXPECT_FALSE(cl.socket.TlsEnable());
  cl.socket.ProcessPending();
}

// One Client is reused three times, with its counters reset each round. Client's
// OnSessionConnected enables TLS again on every connect.
TEST(TlsClient, OneSocketServesConsecutiveSessions) {
  TestServer server([](PeerConn& c) { c.Echo(); }, true);
  Client cl;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    cl.events.clear();
    cl.received.clear();
    cl.dataSent = 0;
    cl.Connect(server.Port());  // properties must be given again after each close
    ASSERT_TRUE(cl.Pump([&] { return cl.Has("handshake 0"); }));
    cl.socket.SendText("round\r\n");
    ASSERT_TRUE(cl.Pump([&] { return cl.received == "round\r\n" && cl.dataSent == 1; }));
    cl.socket.Close();
    ASSERT_TRUE(cl.Pump([&] { return cl.Has("closed 0"); }));
    cl.socket.ProcessPending();  // nothing of the old session may leak into the next
    EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "handshake 0", "closed 0"}));
    EXPECT_EQ(cl.dataSent, 1);
  }
}

// Each thread owns a Client and runs its own loop. OnSessionClosed's PostQuitRequest ends RunLoop.
// Sizes differ per thread: t=0 sends 200000 bytes, t=31 sends 231000.
TEST(TlsClient, ThirtyTwoThreadsEachWithItsOwnLoopAndTlsConnection) {
  TestServer server([](PeerConn& c) { c.Echo(); }, true);
  constexpr int kThreads = 32;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client cl;
      const std::string data = Pattern(200000 + static_cast<size_t>(t) * 1000);
      cl.socket.OnTlsHandshakeDone = [&](TTlsClient& s, uint16_t e, bool&) {
        cl.events.push_back("handshake " + std::to_string(e));
        // Data leaves only after a successful handshake.
        if (e == 0) s.Send(data.data(), static_cast<int>(data.size()));
      };
      cl.socket.OnDataAvailable = [&](TTcpClient& s, uint16_t) {
        char buf[4096];
        int n = s.Receive(buf, sizeof buf);
        if (n > 0) cl.received.append(buf, static_cast<size_t>(n));
        // Closes once every echoed byte is in, which leads to "closed 0" and the loop quitting.
        if (cl.received.size() == data.size()) s.Close();
      };
      cl.socket.OnSessionClosed = [&](TTcpClient&, uint16_t e) {
        cl.events.push_back("closed " + std::to_string(e));
        PostQuitRequest();
      };
      cl.Connect(server.Port());
      cl.socket.RunLoop();
      // Runs after RunLoop returns. `ok` is atomic because all 32 threads update it.
      if (cl.received == data && cl.Has("closed 0") && cl.Has("handshake 0")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads);
}

}  // namespace
}  // namespace qvn::net
