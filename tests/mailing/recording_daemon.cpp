// qvnmd_recording: the real daemon with one difference, the gateway factory. Its gateways accept
// every letter at once, as a server that takes everything would: each letter reports itself sent,
// the sent callback records it in the database, and a line for it is appended to the file named
// by QVN_RECORDED_LETTERS: recipient, TAB, id, TAB, the body lines joined with "|".
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "mailing/gateway_factory.h"
#include "mailing/invitation.h"
#include "service/host.h"

namespace {

class AcceptingGateway : public qvn::ISmtpGateway {
 public:
  void SetHost(const std::string&) override {}
  void SetPort(const std::string&) override {}
  void SetUserName(const std::string&) override {}
  void SetPassword(const std::string&) override {}
  void SetAuthMode(qvn::smtp::TSmtpAuthType) override {}
  void SetTlsMode(qvn::smtp::TSmtpTlsType) override {}
  void SetTlsVerify(bool) override {}
  void SetTlsCAFile(const std::string&) override {}
  void SetLettersPerSession(int) override {}
  int AddLetter(std::unique_ptr<qvn::TLetter> letter) override {
    letter->OnNotify = OnLog;
    letters_.push_back(std::move(letter));
    return static_cast<int>(letters_.size()) - 1;
  }
  // Delivers on the caller's thread, then frees itself as a finished gateway does.
  void Start() override {
    std::ofstream out(std::getenv("QVN_RECORDED_LETTERS"), std::ios::binary | std::ios::app);
    for (const auto& letter : letters_) {
      const auto& invitation = dynamic_cast<const qvn::TInvitation&>(*letter);
      out << invitation.Recipient() << '\t' << invitation.Id() << '\t';
      std::string line;
      for (size_t n = 1; invitation.Body() && invitation.Body()->Line(n, line); ++n) out << (n > 1 ? "|" : "") << line;
      out << '\n';
      out.flush();
      letter->ReportSent();
      if (OnLetterSent) OnLetterSent(letter.get());
    }
    std::function<void()> finished = std::move(OnFinished);
    delete this;
    if (finished) finished();
  }

 private:
  std::vector<std::unique_ptr<qvn::TLetter>> letters_;
};

}  // namespace

int main(int argc, char** argv) {
  qvn::SetGatewayFactory([] { return std::make_unique<AcceptingGateway>(); });
  return qvn::RunMain(argc, argv);
}
