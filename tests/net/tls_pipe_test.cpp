// The TLS pipe in memory against a real OpenSSL server session (its own BIO pair, a certificate made
// by the test): handshake and negotiated values, data both ways in bulk with the repeat-the-write rule,
// records opened one by one, a renegotiation and a key update, close_notify both ways, and bytes that
// are not TLS or that were tampered with.
#include "net/tls_pipe.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "net/tls_context.h"
#include "test_peer.h"

namespace qvn::net {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 251 + i / 1021) & 0xFF);
  return s;
}

// A client pipe (with the gateway's context values) wired to an OpenSSL server session over memory.
class TlsLink : public ::testing::Test {
 protected:
  void SetUp() override { Open(0); }
  void TearDown() override { Close(); }

  void Open(int maxServerVersion) {
    Close();
    clientContext_ = std::make_unique<TTlsContext>();
    clientContext_->SetVerifyPeer(false);
    clientContext_->PrepareContext();
    serverContext_ = ::qvn::test::Certificate::SelfSigned().NewServerContext();
    if (maxServerVersion != 0) SSL_CTX_set_max_proto_version(serverContext_, maxServerVersion);
    server_ = SSL_new(serverContext_);
    BIO* inner = nullptr;
    BIO_new_bio_pair(&inner, 0, &serverNet_, 0);
    SSL_set_bio(server_, inner, inner);
    SSL_set_accept_state(server_);
    pipe_ = std::make_unique<TTlsPipe>(clientContext_->Context());
    pipe_->OnRenegotiationRefused = [this] { ++refused_; };
  }
  void Close() {
    pipe_.reset();
    if (server_ != nullptr) SSL_free(server_);
    if (serverNet_ != nullptr) BIO_free(serverNet_);
    if (serverContext_ != nullptr) SSL_CTX_free(serverContext_);
    server_ = nullptr;
    serverNet_ = nullptr;
    serverContext_ = nullptr;
    ERR_clear_error();
  }

  // Client output to the server, as far as it takes it.
  bool ToServer() {
    bool moved = false;
    char buf[4096];
    while (pipe_->NetworkOutputPending() > 0 && BIO_ctrl_get_write_guarantee(serverNet_) > 0) {
      int n = pipe_->TakeNetworkOutput(
          buf, static_cast<int>(std::min(sizeof buf, BIO_ctrl_get_write_guarantee(serverNet_))));
      if (n <= 0) break;
      EXPECT_EQ(BIO_write(serverNet_, buf, n), n);
      moved = true;
    }
    return moved;
  }
  // Server output to the client, as far as the pipe takes it; `tamper` changes the bytes on the way.
  bool ToClient(const std::function<void(char*, int)>& tamper = nullptr) {
    bool moved = false;
    char buf[4096];
    while (BIO_ctrl_pending(serverNet_) > 0 && pipe_->NetworkRoom() > 0) {
      int n = BIO_read(serverNet_, buf, static_cast<int>(std::min(sizeof buf, pipe_->NetworkRoom())));
      if (n <= 0) break;
      if (tamper) tamper(buf, n);
      EXPECT_EQ(pipe_->FeedNetwork(buf, n), n);
      moved = true;
    }
    return moved;
  }
  // Moves bytes both ways, letting each side run, until neither has anything to say; false when the
  // client pipe met a protocol failure.
  bool Exchange() {
    for (;;) {
      bool moved = ToServer();
      if (!SSL_is_init_finished(server_)) SSL_do_handshake(server_);
      moved = ToClient() || moved;
      if (!pipe_->Advance()) return false;
      if (!moved && pipe_->NetworkOutputPending() == 0) return true;
    }
  }
  void Handshake() {
    pipe_->StartHandshake();
    ASSERT_TRUE(Exchange());
    ASSERT_TRUE(pipe_->TakeHandshakeCompletion());
  }

  // Everything plaintext the client holds, read in `chunk`-byte calls.
  std::string ClientReads(int chunk = 4096) {
    std::string out;
    std::string buf(static_cast<size_t>(chunk), '\0');
    while (pipe_->PlaintextWaiting()) {
      TTlsPipe::Result r = pipe_->ReadPlain(buf.data(), chunk);
      if (r.status != TTlsPipe::Status::Ok) break;
      out.append(buf.data(), static_cast<size_t>(r.bytes));
    }
    return out;
  }
  // Whatever plaintext the server can read of what the client sent.
  std::string ServerReads() {
    std::string got;
    char buf[16384];
    for (;;) {
      bool moved = ToServer();
      for (int k; (k = SSL_read(server_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(k));
      if (!moved) return got;
    }
  }
  // Writes all of `data` through the pipe, draining it to the server whenever its output is full and
  // repeating each write it began. Answers what the server read.
  std::string ClientWritesAll(const std::string& data) {
    std::string got;
    size_t at = 0;
    while (at < data.size()) {
      int n = static_cast<int>(std::min<size_t>(data.size() - at, 16384));
      TTlsPipe::Result r = pipe_->WritePlain(data.data() + at, n);
      if (r.status == TTlsPipe::Status::Ok) {
        at += static_cast<size_t>(r.bytes);
        continue;
      }
      EXPECT_EQ(r.status, TTlsPipe::Status::OutputFull);
      if (r.status != TTlsPipe::Status::OutputFull) break;
      EXPECT_TRUE(pipe_->WriteRetryPending());
      ++repeats_;
      got += ServerReads();
    }
    EXPECT_FALSE(pipe_->WriteRetryPending());
    return got + ServerReads();
  }
  // Server writes `data` (repeating a write it could not finish); the client reads along. Answers
  // what the client read.
  std::string ServerWritesAll(const std::string& data) {
    std::string got;
    size_t at = 0;
    for (int round = 0; round < 100000 && (at < data.size() || BIO_ctrl_pending(serverNet_) > 0); ++round) {
      if (at < data.size()) {
        int w = SSL_write(server_, data.data() + at, static_cast<int>(std::min<size_t>(data.size() - at, 16384)));
        if (w > 0) at += static_cast<size_t>(w);
      }
      ToClient();
      EXPECT_TRUE(pipe_->Advance());
      got += ClientReads();
      ToServer();
    }
    return got;
  }

  std::unique_ptr<TTlsContext> clientContext_;
  SSL_CTX* serverContext_ = nullptr;
  SSL* server_ = nullptr;
  BIO* serverNet_ = nullptr;
  std::unique_ptr<TTlsPipe> pipe_;
  int refused_ = 0;
  int repeats_ = 0;  // writes ClientWritesAll had to repeat
};

TEST_F(TlsLink, HandshakeIsReportedOnceWithTheNegotiatedValues) {
  EXPECT_EQ(pipe_->HandshakeState(), TTlsPipe::Handshake::InProgress);
  EXPECT_EQ(pipe_->NetworkOutputPending(), 0u);
  pipe_->StartHandshake();
  EXPECT_GT(pipe_->NetworkOutputPending(), 0u);  // the ClientHello
  EXPECT_FALSE(pipe_->HandshakeFinishPending());
  ASSERT_TRUE(Exchange());
  EXPECT_TRUE(SSL_is_init_finished(server_));

  // Finished inside OpenSSL, but established only once the owner took it.
  EXPECT_TRUE(pipe_->HandshakeFinishPending());
  EXPECT_FALSE(pipe_->Established());
  EXPECT_TRUE(pipe_->TakeHandshakeCompletion());
  EXPECT_FALSE(pipe_->TakeHandshakeCompletion());
  EXPECT_EQ(pipe_->HandshakeState(), TTlsPipe::Handshake::Done);
  EXPECT_TRUE(pipe_->Established());
  EXPECT_EQ(pipe_->HandshakeCount(), 1);
  EXPECT_EQ(pipe_->Version(), "TLSv1.3");
  EXPECT_EQ(pipe_->CipherName(), SSL_CIPHER_get_name(SSL_get_current_cipher(server_)));
  int total = 0;
  EXPECT_GE(pipe_->CipherBits(total), 128);
  EXPECT_GE(total, 128);
  EXPECT_EQ(pipe_->ShutdownState(), TTlsShutdown::None);
  EXPECT_EQ(refused_, 0);
}

TEST_F(TlsLink, BulkDataBothWaysRepeatingEachWriteTheOutputCouldNotTake) {
  Handshake();
  const std::string up = Pattern(3 * 1024 * 1024 + 17);
  EXPECT_TRUE(ClientWritesAll(up) == up);
  EXPECT_GT(repeats_, 100);  // a record is larger than the pipe's 4096 bytes

  // A write the output could not take is repeated as begun, even when more bytes are offered again.
  const std::string more = Pattern(16000);
  TTlsPipe::Result r = pipe_->WritePlain(more.data(), 10000);
  ASSERT_EQ(r.status, TTlsPipe::Status::OutputFull);
  std::string got;
  while (r.status == TTlsPipe::Status::OutputFull) {
    got += ServerReads();
    r = pipe_->WritePlain(more.data(), 16000);
  }
  ASSERT_EQ(r.status, TTlsPipe::Status::Ok);
  EXPECT_EQ(r.bytes, 10000);
  EXPECT_FALSE(pipe_->WriteRetryPending());
  EXPECT_TRUE(got + ServerReads() == more.substr(0, 10000));
  const std::string down = Pattern(2 * 1024 * 1024 + 5);
  EXPECT_TRUE(ServerWritesAll(down) == down);
  EXPECT_FALSE(pipe_->PlaintextWaiting());
}

TEST_F(TlsLink, WaitingRecordsAreOpenedOneByOne) {
  Handshake();
  for (const char* part : {"first record", "second record", "third"})
    SSL_write(server_, part, static_cast<int>(strlen(part)));
  ToClient();  // all three records now wait in the pipe, none opened yet
  ASSERT_TRUE(pipe_->PlaintextWaiting());
  char buf[64];
  TTlsPipe::Result r = pipe_->ReadPlain(buf, sizeof buf);
  ASSERT_EQ(r.status, TTlsPipe::Status::Ok);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r.bytes)), "first record");  // one record per read
  EXPECT_EQ(ClientReads(5), "second recordthird");
  r = pipe_->ReadPlain(buf, sizeof buf);
  EXPECT_EQ(r.status, TTlsPipe::Status::NeedInput);
}

TEST_F(TlsLink, PlaintextWaitsUntilTheHandshakeIsTaken) {
  pipe_->StartHandshake();
  ASSERT_TRUE(Exchange());
  SSL_write(server_, "early", 5);
  ToClient();
  ASSERT_TRUE(pipe_->Advance());
  EXPECT_FALSE(pipe_->PlaintextWaiting());
  ASSERT_TRUE(pipe_->TakeHandshakeCompletion());
  EXPECT_EQ(ClientReads(), "early");
}

TEST_F(TlsLink, SecureRenegotiationByTheServerIsFollowed) {
  Open(TLS1_2_VERSION);
  Handshake();
  EXPECT_EQ(pipe_->Version(), "TLSv1.2");
  ASSERT_EQ(SSL_renegotiate(server_), 1);
  SSL_do_handshake(server_);  // the HelloRequest; the new handshake runs inside the client's reads
  for (int round = 0; round < 50 && (pipe_->HandshakeCount() < 2 || SSL_renegotiate_pending(server_)); ++round) {
    ASSERT_TRUE(Exchange());
    char c;
    SSL_peek(server_, &c, 1);  // lets the server's side run
  }
  EXPECT_EQ(pipe_->HandshakeCount(), 2);
  EXPECT_EQ(SSL_renegotiate_pending(server_), 0);
  EXPECT_EQ(refused_, 0);
  EXPECT_EQ(pipe_->HandshakeState(), TTlsPipe::Handshake::Done);  // the first handshake stays the one reported
  EXPECT_FALSE(pipe_->TakeHandshakeCompletion());
  EXPECT_EQ(ServerWritesAll("under the new keys"), "under the new keys");
  EXPECT_EQ(ClientWritesAll("both ways"), "both ways");
}

TEST_F(TlsLink, KeyUpdateAskedByTheServerIsAnswered) {
  Handshake();
  ASSERT_EQ(SSL_key_update(server_, SSL_KEY_UPDATE_REQUESTED), 1);
  EXPECT_EQ(ServerWritesAll("under new keys"), "under new keys");
  EXPECT_EQ(ClientWritesAll("answered"), "answered");  // under the client's updated keys
  EXPECT_EQ(ServerWritesAll("and again"), "and again");
  EXPECT_EQ(refused_, 0);
}

TEST_F(TlsLink, CloseNotifyOutAndIn) {
  Handshake();
  pipe_->SendCloseNotify();
  EXPECT_EQ(pipe_->ShutdownState(), TTlsShutdown::CloseNotifySent);
  size_t notify = pipe_->NetworkOutputPending();
  EXPECT_GT(notify, 0u);
  pipe_->SendCloseNotify();  // produced once only
  EXPECT_EQ(pipe_->NetworkOutputPending(), notify);
  ToServer();
  char buf[16];
  EXPECT_EQ(SSL_read(server_, buf, sizeof buf), 0);
  EXPECT_EQ(SSL_get_error(server_, 0), SSL_ERROR_ZERO_RETURN);
  pipe_->FinishShutdown();
  EXPECT_EQ(pipe_->ShutdownState(), TTlsShutdown::Complete);
  EXPECT_EQ(pipe_->HandshakeState(), TTlsPipe::Handshake::ShutDown);
  EXPECT_TRUE(pipe_->Established());

  // The peer's close_notify, on a fresh session.
  Open(0);
  Handshake();
  SSL_write(server_, "last words", 10);
  SSL_shutdown(server_);
  ToClient();
  ASSERT_TRUE(pipe_->Advance());
  EXPECT_EQ(ClientReads(), "last words");
  ASSERT_TRUE(pipe_->Advance());
  EXPECT_EQ(pipe_->HandshakeState(), TTlsPipe::Handshake::PeerClosed);
  EXPECT_EQ(pipe_->ReadPlain(buf, sizeof buf).status, TTlsPipe::Status::NeedInput);
}

TEST_F(TlsLink, BytesThatAreNotTlsOrWereTamperedWithFailTheSession) {
  pipe_->StartHandshake();
  const std::string greeting = "220 plain.example ESMTP\r\n";
  EXPECT_EQ(pipe_->FeedNetwork(greeting.data(), static_cast<int>(greeting.size())), static_cast<int>(greeting.size()));
  EXPECT_FALSE(pipe_->Advance());
  EXPECT_EQ(ERR_peek_error(), 0u);  // the failure leaves no error queued for the next session
  pipe_->FailHandshake();
  EXPECT_EQ(pipe_->HandshakeState(), TTlsPipe::Handshake::Failed);
  EXPECT_FALSE(pipe_->Established());

  Open(0);
  Handshake();
  SSL_write(server_, "intact?", 7);
  ToClient([](char* data, int n) { data[n - 1] ^= 0x01; });  // breaks the record's tag
  EXPECT_FALSE(pipe_->Advance());
}

TEST(TlsPipe, ASessionNeedsAContext) {
  try {
    TTlsPipe pipe(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EOpenSslError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("\r\nError on creating the Ssl object\r\n", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace qvn::net
