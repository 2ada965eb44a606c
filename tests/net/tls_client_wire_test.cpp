// What the TLS socket puts on the wire for a command: a real OpenSSL server on loopback sees the
// command as one record, before the client's loop runs again.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>

#include "net/tls_client.h"
#include "support/wait.h"
#include "test_peer.h"

namespace qvn::net {
namespace {

using test::PeerConn;
using test::PumpUntil;
using test::TestServer;

// Counts the TLS records the server reads (their headers, as OpenSSL's message callback shows them).
void CountRecords(int writeP, int, int contentType, const void*, size_t, SSL*, void* count) {
  if (writeP == 0 && contentType == SSL3_RT_HEADER) ++*static_cast<std::atomic<int>*>(count);
}

// On a loop shared by many connections, a command that waited for a write step of its own would wait
// behind every other connection's events: it is on the wire, as one record, when Send returns.
TEST(TlsClientWire, ACommandIsOneRecordOnTheWireWhenSendReturns) {
  std::atomic<bool> got{false};
  std::atomic<int> records{0};
  std::string line;
  TestServer server(
      [&](PeerConn& c) {
        SSL_set_msg_callback(c.Ssl(), CountRecords);
        SSL_set_msg_callback_arg(c.Ssl(), &records);
        line = c.ReadExactly(19);
        got = true;
        c.ReadToEnd();
      },
      true);
  TTlsContext context;
  context.SetVerifyPeer(false);  // the test server's certificate is self-signed
  TTlsClient socket;
  socket.SetTlsContext(&context);
  socket.SetTlsEnable(true);
  bool done = false;
  int dataSent = 0;
  socket.OnTlsHandshakeDone = [&](TTlsClient&, uint16_t e, bool&) { done = e == 0; };
  socket.OnDataSent = [&](TTcpClient&, uint16_t) { ++dataSent; };
  socket.SetAddr("127.0.0.1");
  socket.SetPort(server.Port());
  socket.Connect();
  ASSERT_TRUE(PumpUntil(socket, [&] { return done; }));

  socket.SendText("MAIL FROM:<a@b.c>\r\n");
  // The loop is not run from here on.
  EXPECT_TRUE(qvn::test::WaitUntil([&] { return got.load(); }, std::chrono::seconds(20)));
  EXPECT_EQ(line, "MAIL FROM:<a@b.c>\r\n");
  EXPECT_EQ(records, 1);
  EXPECT_EQ(dataSent, 0);  // OnDataSent still comes from the loop, once
  ASSERT_TRUE(PumpUntil(socket, [&] { return dataSent > 0; }));
  EXPECT_EQ(dataSent, 1);
  socket.Abort();
}

}  // namespace
}  // namespace qvn::net
