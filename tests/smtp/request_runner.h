// Runs one request of an SMTP client on the test thread's event loop until its OnRequestDone, and
// collects the display lines. The client's own timeouts bound every wait.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "net/event_target.h"
#include "smtp/ssl_smtp_cli.h"

namespace qvn::smtp::test {

struct Outcome {
  TSmtpRequest rqType = TSmtpRequest(0);  // no request yet
  int errorCode = -1;
  std::string errorMessage;
  bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{rq " << int(o.rqType) << ", code " << o.errorCode << ", \"" << o.errorMessage << "\"}";
}

class RequestRunner {
 public:
  explicit RequestRunner(TSslSmtpCli& client) : client_(client) {
    client_.OnDisplay = [this](TSslSmtpCli&, const std::string& line) { display.push_back(line); };
    client_.Timeouts = {20000, 20000, 20000, 20000, 20000, 20000};
  }

  // Starts the request and runs the loop until it is done.
  Outcome Run(const std::function<void()>& start) {
    Outcome outcome;
    int done = 0;
    client_.OnRequestDone = [&](TSslSmtpCli& sender, TSmtpRequest rq, uint16_t code) {
      outcome = {rq, code, sender.ErrorMessage()};
      ++done;
      net::PostQuitRequest();
    };
    start();
    client_.RunLoop();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(client_.State(), smtpReady);
    return outcome;
  }
  Outcome Open() {
    return Run([this] { client_.Open(); });
  }
  Outcome Mail() {
    return Run([this] { client_.Mail(); });
  }
  Outcome Quit() {
    return Run([this] { client_.Quit(); });
  }

  std::vector<std::string> display;

 private:
  TSslSmtpCli& client_;
};

}  // namespace qvn::smtp::test
