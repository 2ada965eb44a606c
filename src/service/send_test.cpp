#include "service/send_test.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "base/settings.h"
#include "mailing/invitation_letter.h"
#include "mailing/invitation_text.h"
#include "mailing/templates.h"
#include "service/tool_setup.h"
#include "smtp/smtp_gateway.h"

namespace qvn {
namespace {

// What the gateway reports, read by the waiting main thread. Guarded by lock.
struct SendResult {
  std::mutex lock;
  std::condition_variable finished_cv;
  bool finished = false;
  bool accepted = false;
  std::string error;
};

// A gateway line without the thread number it starts with (one gateway here: it says nothing).
void Print(const std::string& text) {
  size_t digits = text.find_first_not_of("0123456789");
  size_t skip = digits != std::string::npos && digits > 0 && text[digits] == ' ' ? digits + 1 : 0;
  std::string line = Terminal(std::string_view(text).substr(skip)) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int RunSendTest(const std::string& address) {
  try {
    PrepareTool();
    LoadTemplates();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvnmd: %s\n", e.what());
    return 1;
  }
  auto result = std::make_shared<SendResult>();
  auto gateway = std::make_unique<TSmtpGateway>();
  gateway->OnLog = [](const std::string& text, bool) { Print(text); };
  ConfigureGateway(*gateway);
  gateway->ShowProtocol = true;  // the dialogue is the point of the test
  gateway->OnLetterSent = [result](const TLetter*) {
    std::lock_guard<std::mutex> guard(result->lock);
    result->accepted = true;
  };
  gateway->OnLetterError = [result](const TLetter* letter) {
    std::lock_guard<std::mutex> guard(result->lock);
    if (letter) result->error = std::to_string(letter->ErrorCode()) + " " + letter->ErrorText();
  };
  gateway->OnFinished = [result] {
    std::lock_guard<std::mutex> guard(result->lock);
    result->finished = true;
    result->finished_cv.notify_all();
  };
  std::printf("Sending a test letter to %s through %s:%d\n", address.c_str(), Terminal(gSettings.SMTPHost).c_str(),
              gSettings.SMTPPort);
  std::fflush(stdout);
  gateway->AddLetter(MakeInvitation(0, "send test", address, SampleCredentials()));
  try {
    gateway->Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvnmd: %s\n", e.what());
    return 1;
  }
  gateway.release();  // the running gateway frees itself
  // The session's own time limits bound the wait.
  std::unique_lock<std::mutex> guard(result->lock);
  result->finished_cv.wait(guard, [&] { return result->finished; });
  if (result->accepted) {
    std::printf("The server accepted the test letter to %s.\n", address.c_str());
    return 0;
  }
  std::printf("The test letter was not accepted%s%s. Run qvnmd --check to find the cause.\n",
              result->error.empty() ? "" : ": ", Terminal(result->error).c_str());
  return 1;
}

}  // namespace qvn
