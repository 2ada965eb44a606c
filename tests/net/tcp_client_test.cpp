// TCP client socket over real loopback connections: lookups, connect errors, sending through the
// block buffer, receiving until the peer closes, error texts and numbers, the block buffer itself.
#include "net/tcp_client.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "net/host_lookup.h"
#include "support/free_port.h"
#include "test_peer.h"

namespace qvn::net {
namespace {

using test::PeerConn;
using test::PumpUntil;
using test::TestServer;

// Fills n bytes with a pattern that varies with position, so a lost, repeated or reordered block
// shows up in the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 4093) & 0xFF);
  return s;
}

// Collects what OnDataAvailable offers and the order of events.
struct Recorder {
  std::string received;
  std::vector<std::string> events;
  // Attach replaces all four handlers and records each error code in the event text, so "connected
  // 0" means success. Each offer reads at most chunk bytes, so a small chunk leaves bytes waiting.
  void Attach(TTcpClient& s, int chunk = 65536) {
    s.OnSessionConnected = [this](TTcpClient&, uint16_t e) { events.push_back("connected " + std::to_string(e)); };
    s.OnSessionClosed = [this](TTcpClient&, uint16_t e) { events.push_back("closed " + std::to_string(e)); };
    s.OnDataSent = [this](TTcpClient&, uint16_t e) { events.push_back("sent " + std::to_string(e)); };
    s.OnDataAvailable = [this, chunk](TTcpClient& sock, uint16_t) {
      std::string buf(static_cast<size_t>(chunk), '\0');
      int n = sock.Receive(buf.data(), chunk);
      if (n > 0) received.append(buf.data(), static_cast<size_t>(n));
    };
  }
  bool Has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

// The properties must be set while the socket is closed. Connect only starts the connection, and
// the outcome arrives through OnSessionConnected.
void ConnectTo(TTcpClient& s, const std::string& port, const std::string& addr = "127.0.0.1") {
  s.SetAddr(addr);
  s.SetPort(port);
  s.Connect();
}

// A dotted IPv4 text, with surrounding spaces trimmed, is taken without a lookup, so
// OnDnsLookupDone runs once before DnsLookup returns. An empty or blank name throws instead of
// reporting.
TEST(DnsLookup, DottedAddressCompletesBeforeReturning) {
  TTcpClient s;
  int calls = 0, err = -1;
  s.OnDnsLookupDone = [&](TTcpClient&, uint16_t e) {
    ++calls;
    err = e;
  };
  s.DnsLookup(" 192.0.2.1 ");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(s.LookupResult(), "192.0.2.1");
  EXPECT_EQ(s.LookupResultList(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_THROW(s.DnsLookup(""), ESocketException);
  try {
    s.DnsLookup("  ");
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "DNS lookup: invalid host name.");
  }
}

TEST(DnsLookup, NamesAndBroadcastResolveLaterOnTheOwningThread) {
  struct Case {
    std::string host;
    int code;
    std::string first;
  };
  // localhost comes first as the resolver orders it (::1 where the hosts file lists it first).
  std::vector<std::string> local;
  ASSERT_EQ(LookupHost("localhost", local), 0);
  // IPv6 text, the broadcast address and names all report later, unlike plain dotted IPv4. An
  // unknown name reports 11001 with an empty result.
  const Case cases[] = {{"localhost", 0, local.front()},
                        {"::1", 0, "::1"},
                        {"255.255.255.255", 0, "255.255.255.255"},
                        {"no-such-host.invalid", 11001, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TTcpClient s;
    int calls = 0, err = -1;
    std::thread::id on;
    s.OnDnsLookupDone = [&](TTcpClient&, uint16_t e) {
      ++calls;
      err = e;
      on = std::this_thread::get_id();
    };
    s.DnsLookup(c.host);
    // The report is queued to the owning thread's loop, so it appears only while PumpUntil
    // processes events, and on this thread.
    EXPECT_EQ(calls, 0);  // never before the call returns
    ASSERT_TRUE(PumpUntil(s, [&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(s.LookupResult(), c.first);
    EXPECT_EQ(on, std::this_thread::get_id());
  }
}

// Neither a cancelled lookup nor one whose object is destroyed while it runs may call its handler.
// The third lookup is pumped to completion and ProcessPending drains what is left, which gives any
// stray report from the first two time to arrive.
TEST(DnsLookup, CancelledOrDestroyedLookupNeverReports) {
  int calls = 0;
  {
    TTcpClient s;
    s.OnDnsLookupDone = [&](TTcpClient&, uint16_t) { ++calls; };
    s.DnsLookup("localhost");
    s.CancelDnsLookup();
    TTcpClient t;
    t.OnDnsLookupDone = [&](TTcpClient&, uint16_t) { ++calls; };
    t.DnsLookup("localhost");  // this one is destroyed while in progress
  }
  TTcpClient s;
  bool done = false;
  s.OnDnsLookupDone = [&](TTcpClient&, uint16_t) { done = true; };
  s.DnsLookup("localhost");
  ASSERT_TRUE(PumpUntil(s, [&] { return done; }));
  s.ProcessPending();
  EXPECT_EQ(calls, 0);
}

// Each property or resolution failure throws from Connect itself with a fixed text. Resolver
// errors are prefixed with "connect: ", and the socket stays wsClosed afterwards.
TEST(Connect, PropertyAndResolutionErrors) {
  struct Case {
    std::string addr, port, message;
  };
  const Case cases[] = {
      {"127.0.0.1", "", "Connect: No Port Specified"},
      {"", "25", "Connect: No IP Address Specified"},
      {"127.0.0.1", "no-such-service",
       "connect: Winsock Resolve Port: Cannot convert port 'no-such-service' - No Data (#11004)"},
      {"no-such-host.invalid", "25",
       "connect: Winsock Resolve Host: Cannot convert host address 'no-such-host.invalid' - Host not found (#11001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TTcpClient s;
    s.SetAddr(c.addr);
    s.SetPort(c.port);
    try {
      s.Connect();
      ADD_FAILURE() << "no error";
    } catch (const ESocketException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(s.State(), wsClosed);
  }
}

// Listening on port 25 may be refused, in which case the test is skipped. "25x" shows that a
// numeric port text is read up to its first non-digit.
TEST(Connect, ServiceNameSmtpMeansPort25) {
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>([](PeerConn&) {}, false, "127.0.0.77", 25);
  } catch (const std::exception&) {
    GTEST_SKIP() << "cannot listen on port 25 here";
  }
  for (const char* port : {"smtp", "25", "25x"}) {
    SCOPED_TRACE(port);
    TTcpClient s;
    Recorder r;
    r.Attach(s);
    ConnectTo(s, port, "127.0.0.77");
    ASSERT_TRUE(PumpUntil(s, [&] { return !r.events.empty(); }));
    EXPECT_EQ(r.events.front(), "connected 0");
    s.Close();
  }
}

// A free port has no listener. Connect returns in wsConnecting, the refusal arrives as 10061 in
// OnSessionConnected, and OnSessionClosed follows with 0.
TEST(Connect, RefusedReportsInOnSessionConnectedThenCloses) {
  TTcpClient s;
  Recorder r;
  r.Attach(s);
  ConnectTo(s, std::to_string(qvn::test::FreePort()));
  EXPECT_EQ(s.State(), wsConnecting);
  ASSERT_TRUE(PumpUntil(s, [&] { return r.events.size() >= 2; }));
  EXPECT_EQ(r.events, (std::vector<std::string>{"connected 10061", "closed 0"}));
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(ErrorReport(10061, "Connect"), "Connection refused (#10061 in Connect)");
}

TEST(Connect, PropertiesLockedWhileOpenAndResetAfterClose) {
  TestServer server([](PeerConn& c) { c.ReadToEnd(); });
  TTcpClient s;
  Recorder r;
  r.Attach(s);
  ConnectTo(s, server.Port());
  ASSERT_TRUE(PumpUntil(s, [&] { return r.Has("connected 0"); }));
  // The member pointers let one call check that both setters throw once the socket is connected.
  for (auto setter : {&TTcpClient::SetAddr, &TTcpClient::SetPort}) {
    EXPECT_THROW((s.*setter)("1"), ESocketException);
  }
  try {
    s.SetAddr("127.0.0.2");
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Cannot change Addr if not closed");
  }
  // Connect on an open socket throws. After Close, Addr reads empty and a new Connect fails on the
  // missing port, so the properties do not carry over to the next connection.
  EXPECT_THROW(s.Connect(), ESocketException);  // already in use
  s.Close();
  EXPECT_EQ(r.events.back(), "closed 0");
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(s.Addr(), "");
  try {
    s.Connect();
    ADD_FAILURE();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Connect: No Port Specified");
  }
}

// Sending on a closed socket throws with 10057 and keeps that number in LastError, while an empty
// text returns 0 without throwing.
TEST(Send, OnAClosedSocketReportsNotConnected) {
  TTcpClient s;
  try {
    s.SendText("x");
    ADD_FAILURE();
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Socket is not connected (#10057 in Send)");
  }
  EXPECT_EQ(s.LastError(), 10057);
  EXPECT_EQ(s.SendText(""), 0);  // an empty text sends nothing
}

// SendText returns the byte count at once. PutDataInSendBuffer only queues, so AllSent is false
// until the loop writes. OnDataSent must come from the loop after the buffer drains and never from
// inside a send call, which inSend detects.
TEST(Send, OnDataSentComesLaterFromTheLoopNeverInsideSend) {
  TestServer server([](PeerConn& c) { c.Echo(); });
  TTcpClient s;
  Recorder r;
  r.Attach(s);
  bool inSend = false, sentInside = false;
  int sent = 0;
  s.OnDataSent = [&](TTcpClient&, uint16_t) {
    sentInside |= inSend;
    ++sent;
  };
  ConnectTo(s, server.Port());
  ASSERT_TRUE(PumpUntil(s, [&] { return r.Has("connected 0"); }));
  inSend = true;
  EXPECT_EQ(s.SendText("hello\r\n"), 7);
  s.PutDataInSendBuffer("abc", 3);
  EXPECT_FALSE(s.AllSent());
  EXPECT_EQ(s.SendText("\r\n"), 2);
  inSend = false;
  EXPECT_EQ(sent, 0);
  ASSERT_TRUE(PumpUntil(s, [&] { return sent > 0 && r.received.size() == 12; }));
  EXPECT_FALSE(sentInside);
  EXPECT_EQ(r.received, "hello\r\nabc\r\n");
  EXPECT_TRUE(s.AllSent());
  EXPECT_EQ(s.WriteCount(), 12u);
  EXPECT_EQ(s.ReadCount(), 12u);
  char buf[4];
  // With the echo fully read, Receive returns -1 and LastError holds 10035, the would-block
  // number.
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
  EXPECT_EQ(s.LastError(), 10035);
  s.Close();
}

// Ten megabytes passed to one Send must be accepted whole and arrive intact. OnDataSent fires
// once, when the buffer has drained, not once per block.
TEST(Send, TenMegabytesInOneSendArriveIntact) {
  const std::string data = Pattern(10 * 1024 * 1024);
  std::string got;
  TestServer server([&](PeerConn& c) {
    got = c.ReadExactly(data.size());
    c.WriteAll("done");
  });
  TTcpClient s;
  Recorder r;
  r.Attach(s);
  int sentEvents = 0;
  s.OnDataSent = [&](TTcpClient&, uint16_t) { ++sentEvents; };
  ConnectTo(s, server.Port());
  ASSERT_TRUE(PumpUntil(s, [&] { return r.Has("connected 0"); }));
  EXPECT_EQ(s.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  // The server closes after writing "done", so the test waits for both the reply and the close.
  ASSERT_TRUE(PumpUntil(s, [&] { return r.received == "done" && r.Has("closed 0"); }));
  EXPECT_EQ(sentEvents, 1);
  EXPECT_EQ(s.WriteCount(), data.size());
  EXPECT_TRUE(got == data);
}

// The peer closes straight after writing. OnSessionClosed must run only after every byte has been
// offered and read, even though each read takes at most 1000 bytes.
TEST(Receive, PeerClosingWithDataWaitingDeliversEveryByteFirst) {
  const std::string data = Pattern(300000);
  TestServer server([&](PeerConn& c) { c.WriteAll(data); });  // writes, then closes at once
  TTcpClient s;
  Recorder r;
  r.Attach(s, 1000);  // small reads leave bytes waiting when the close arrives
  size_t atClose = 0;
  s.OnSessionClosed = [&](TTcpClient&, uint16_t e) {
    atClose = r.received.size();
    r.events.push_back("closed " + std::to_string(e));
  };
  ConnectTo(s, server.Port());
  ASSERT_TRUE(PumpUntil(s, [&] { return r.Has("closed 0"); }));
  EXPECT_EQ(atClose, data.size());
  EXPECT_TRUE(r.received == data);
  EXPECT_EQ(s.State(), wsClosed);
}

// An exception from OnSessionConnected reaches OnBgException, and with canClose left as it was the
// socket is aborted. An exception from OnDataAvailable reaches neither and leaves the connection
// open.
TEST(Receive, HandlerErrorsEndTheReceiveLoopOnlyButConnectErrorsAbort) {
  TestServer server([](PeerConn& c) {
    c.WriteAll("ping");
    c.ReadToEnd();
  });
  TTcpClient s;
  Recorder r;
  r.Attach(s);
  std::vector<std::string> bg;
  s.OnBgException = [&](TEventTarget&, const std::exception& e, bool&) { bg.push_back(e.what()); };
  s.OnSessionConnected = [&](TTcpClient&, uint16_t) { throw std::runtime_error("connected handler failed"); };
  ConnectTo(s, server.Port());
  ASSERT_TRUE(PumpUntil(s, [&] { return !bg.empty(); }));
  EXPECT_EQ(bg, std::vector<std::string>{"connected handler failed"});
  EXPECT_EQ(s.State(), wsClosed);  // aborted by default

  TTcpClient t;
  Recorder tr;
  tr.Attach(t);
  int offered = 0;
  t.OnDataAvailable = [&](TTcpClient& sock, uint16_t) {
    ++offered;
    char buf[16];
    sock.Receive(buf, sizeof buf);
    throw std::runtime_error("discarded");
  };
  bg.clear();
  t.OnBgException = s.OnBgException;
  ConnectTo(t, server.Port());
  ASSERT_TRUE(PumpUntil(t, [&] { return offered > 0; }));
  t.ProcessPending();
  EXPECT_TRUE(bg.empty());
  EXPECT_EQ(t.State(), wsConnected);
  t.Abort();
  EXPECT_EQ(t.State(), wsClosed);
}

// A handler that reads nothing gets one offer only, so repeated ProcessPending calls return
// instead of spinning. A later Receive asks for readiness again: after "220" is read, the
// remaining " ready\r\n" is offered.
TEST(Receive, HandlerThatReadsNothingIsNotOfferedTheSameBytesForever) {
  TestServer server([](PeerConn& c) {
    c.WriteAll("220 ready\r\n");
    c.ReadToEnd();
  });
  TTcpClient s;
  Recorder r;
  r.Attach(s);
  int offers = 0;
  s.OnDataAvailable = [&](TTcpClient&, uint16_t) { ++offers; };  // leaves the bytes waiting
  ConnectTo(s, server.Port());
  ASSERT_TRUE(PumpUntil(s, [&] { return offers > 0; }));
  for (int i = 0; i < 50; ++i) s.ProcessPending();  // returns: no busy loop over the same bytes
  EXPECT_EQ(offers, 1);
  char buf[64];
  EXPECT_EQ(s.Receive(buf, 3), 3);  // a read asks for readiness again
  r.Attach(s);
  ASSERT_TRUE(PumpUntil(s, [&] { return r.received == " ready\r\n"; }));
  s.Close();
}

// DnsLookup is started on another thread, yet the lookup report and the Connect made from it both
// run on the owning test thread.
TEST(Socket, OperationsStartedFromAnotherThreadReportOnTheOwner) {
  TestServer server([](PeerConn& c) {
    c.WriteAll("220 ready\r\n");
    c.ReadToEnd();
  });
  TTcpClient s;
  Recorder r;
  r.Attach(s);
  std::thread::id connectedOn;
  s.OnSessionConnected = [&](TTcpClient&, uint16_t) { connectedOn = std::this_thread::get_id(); };
  s.OnDnsLookupDone = [&](TTcpClient& sock, uint16_t) {
    sock.SetAddr(sock.LookupResult());
    sock.SetPort(server.Port());
    sock.Connect();
  };
  std::thread starter([&] { s.DnsLookup("127.0.0.1"); });
  starter.join();
  ASSERT_TRUE(PumpUntil(s, [&] { return r.received == "220 ready\r\n"; }));
  EXPECT_EQ(connectedOn, std::this_thread::get_id());
  s.Close();
}

// Known numbers have fixed texts and unknown ones give "Not a WinSock error". errno values map to
// these numbers, with EPIPE mapped like ECONNRESET to 10054.
TEST(Socket, ErrorTextsAndErrnoMapping) {
  EXPECT_EQ(ErrorDesc(0), "No Error");
  EXPECT_EQ(ErrorDesc(10053), "Connection aborted");
  EXPECT_EQ(ErrorDesc(10054), "Connection reset by peer");
  EXPECT_EQ(ErrorDesc(10092), "WinSock DLL cannot support this application");
  EXPECT_EQ(ErrorDesc(11004), "No Data");
  EXPECT_EQ(ErrorDesc(12345), "Not a WinSock error");
  EXPECT_EQ(ErrorDescWithCode(11001), "Host not found (#11001)");
  const std::pair<int, int> mapping[] = {
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060},    {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051},
      {EWOULDBLOCK, 10035},  {ENOTCONN, 10057},   {ECONNABORTED, 10053}, {EADDRINUSE, 10048},   {EACCES, 10013},
      {EMFILE, 10024},       {ENOBUFS, 10055},    {EPIPE, 10054}};
  for (auto [err, code] : mapping) EXPECT_EQ(WinsockErrorFromErrno(err), code) << err;
  EXPECT_FALSE(LocalHostName().empty());
}

TEST(BufferHandler, BlocksOfFixedSizeReusedFromThePool) {
  // A size of 0 gives blocks of 1460 bytes. An empty buffer gives a null block with a count of 0,
  // and removing from it throws.
  TSendBuffer b(0);
  EXPECT_EQ(b.BufSize(), 1460);
  EXPECT_TRUE(b.Empty());
  int count = -1;
  EXPECT_EQ(b.First(count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_THROW(b.Remove(1), qvn::Error);
  const std::string data = Pattern(4000);
  b.Write(data.data(), data.size());
  EXPECT_EQ(b.Pending(), 4000u);
  std::string out;
  std::vector<const char*> blocks;
  while (!b.Empty()) {
    const char* p = b.First(count);
    blocks.push_back(p);
    out.append(p, static_cast<size_t>(count));
    b.Remove(count);
  }
  EXPECT_EQ(out, data);
  EXPECT_EQ(blocks.size(), 3u);  // 1460 + 1460 + 1080
  // A negative count throws as well.
  EXPECT_THROW(b.Remove(-1), qvn::Error);
  // The emptied blocks are reused, not reallocated.
  b.Write(data.data(), 100);
  const char* again = b.First(count);
  EXPECT_EQ(count, 100);
  // A block emptied earlier is taken again from the pool. A partial Remove of 40 moves First 40
  // bytes on and leaves 60.
  EXPECT_TRUE(std::find(blocks.begin(), blocks.end(), again) != blocks.end());
  b.Remove(40);
  EXPECT_EQ(b.First(count), again + 40);
  EXPECT_EQ(count, 60);
  b.Clear();
  EXPECT_TRUE(b.Empty());

  // One gathering write covers several blocks; removing across them keeps the order.
  b.Write(data.data(), data.size());
  iovec parts[8];
  // Gather gives one iovec per block, capped by the count passed: 3 for 4000 bytes, 2 when only 2
  // are allowed. RemoveBytes(2000) drops the first block of 1460 and 540 bytes of the second, so
  // First returns that block's remaining 920 bytes, starting at offset 2000 of the data.
  ASSERT_EQ(b.Gather(parts, 8), 3);
  EXPECT_EQ(parts[0].iov_len + parts[1].iov_len + parts[2].iov_len, data.size());
  EXPECT_EQ(b.Gather(parts, 2), 2);
  b.RemoveBytes(2000);
  EXPECT_EQ(b.Pending(), 2000u);
  const char* rest = b.First(count);
  EXPECT_EQ(std::string(rest, static_cast<size_t>(count)), data.substr(2000, 920));
}

}  // namespace
}  // namespace qvn::net
