// A stop whose grace has run out aborts the sessions still running: a gateway waiting on a server
// that never greets ends at once, reports no outcome for its letter, and says it has finished.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "smtp/smtp_gateway.h"
#include "support/wait.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// A listening socket that never accepts: the kernel completes the connection, no one ever greets.
struct SilentServer {
  SilentServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(GatewayAbortTest, AbortEndsWaitingSessionsWithoutAnOutcome) {
  SilentServer server;
  std::atomic<int> finished{0}, outcomes{0};
  constexpr int kGateways = 3;
  for (int i = 0; i < kGateways; ++i) {
    auto gateway = std::make_unique<TSmtpGateway>();
    gateway->SetHost("127.0.0.1");
    gateway->SetPort(std::to_string(server.port));
    gateway->OnLetterSent = [&](const TLetter*) { ++outcomes; };
    gateway->OnLetterError = [&](const TLetter* letter) { outcomes += letter != nullptr; };
    gateway->OnFinished = [&] { ++finished; };
    auto letter = std::make_unique<TLetter>();
    letter->SetRecipient("a@example.org");
    letter->SetBody(TLetterBody({std::make_shared<const std::string>("Hello\r\n")}));
    gateway->AddLetter(std::move(letter));
    gateway->Start();
    gateway.release();  // the running gateway frees itself
  }
  EXPECT_EQ(finished.load(), 0);
  TSmtpGateway::AbortRunning();
  ASSERT_TRUE(test::WaitUntil([&] { return finished == kGateways; }));
  EXPECT_TRUE(test::WaitUntil([] { return TSmtpGateway::Running() == 0; }));
  EXPECT_EQ(outcomes.load(), 0);
}

}  // namespace
}  // namespace qvn
