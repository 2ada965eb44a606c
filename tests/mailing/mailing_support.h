// Test support of the mailing: a gateway that records what the worker hands it, a journal read back
// from a temporary file, and pending-login rows built in memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/journal.h"
#include "base/settings.h"
#include "mailing/gateway_factory.h"
#include "mailing/invitation.h"
#include "mailing/pending_logins.h"
#include "smtp/gateway_interface.h"
#include "support/test_files.h"

namespace qvn::test {

// The data lines of a letter's body, read as its gateway reads them.
inline std::vector<std::string> BodyLines(const TLetter& letter) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t n = 1; letter.Body() && letter.Body()->Line(n, line); ++n) lines.push_back(line);
  return lines;
}

// A template text as the letters share it.
inline TLetterBody::Text Shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The journal of the test, in a file of its own; lines are read back without their time stamps.
class JournalFile {
 public:
  explicit JournalFile(const TempDir& dir) : path_(dir / "test.jrn") {
    gSettings.FileName = path_;
    OpenJournal();
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> lines;
    std::string text = all.str();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      size_t mark = line.find("> ");  // after "dd.mm.yyyy hh:mm:ss.zzz"
      lines.push_back(mark == std::string::npos ? line : line.substr(mark + 2));
      start = end + 2;
    }
    return lines;
  }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }

 private:
  std::string path_;
};

// A gateway that keeps everything it is given; Start hands it to the recorder.
class RecordedGateway : public ISmtpGateway {
 public:
  void SetHost(const std::string& v) override { host = v; }
  void SetPort(const std::string& v) override { port = v; }
  void SetUserName(const std::string& v) override { user = v; }
  void SetPassword(const std::string& v) override { password = v; }
  void SetAuthMode(smtp::TSmtpAuthType v) override { auth_mode = v; }
  void SetTlsMode(smtp::TSmtpTlsType v) override { tls_mode = v; }
  void SetTlsVerify(bool v) override { tls_verify = v; }
  void SetTlsCAFile(const std::string& v) override { tls_ca_file = v; }
  void SetLettersPerSession(int v) override { letters_per_session = v; }
  int AddLetter(std::unique_ptr<TLetter> letter) override {
    letter->OnNotify = OnLog;
    letters.push_back(std::move(letter));
    return static_cast<int>(letters.size()) - 1;
  }
  void Start() override;

  const TInvitation& invitation(size_t i = 0) const { return dynamic_cast<const TInvitation&>(*letters.at(i)); }

  std::string host, port, user, password;
  std::optional<smtp::TSmtpAuthType> auth_mode;  // none until set
  std::optional<smtp::TSmtpTlsType> tls_mode;
  bool tls_verify = false;
  std::string tls_ca_file = "unset";
  int letters_per_session = 0;  // none until set
  std::vector<std::unique_ptr<TLetter>> letters;
  std::chrono::milliseconds started_at{0};  // on the recorder's clock
};

// Installed as the gateway factory for its lifetime; keeps every started gateway.
class GatewayRecorder {
 public:
  explicit GatewayRecorder(std::function<std::chrono::milliseconds()> clock = nullptr) : clock_(std::move(clock)) {
    Current() = this;
    SetGatewayFactory([] { return std::make_unique<RecordedGateway>(); });
  }
  ~GatewayRecorder() {
    SetGatewayFactory(nullptr);
    Current() = nullptr;
  }
  // Starting a gateway whose letter goes to an address holding this text fails.
  void FailStartFor(const std::string& text) { fail_for_ = text; }
  // From now on a started gateway stays on its way until Finish ends it.
  void HoldLetters() { hold_ = true; }
  // Ends a held gateway as its session would: the server accepted or refused its letter.
  void Finish(size_t i, bool sent) {
    RecordedGateway& gateway = At(i);
    if (sent && gateway.OnLetterSent) gateway.OnLetterSent(gateway.letters.at(0).get());
    if (!sent && gateway.OnLetterError) gateway.OnLetterError(gateway.letters.at(0).get());
    if (gateway.OnFinished) gateway.OnFinished();
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gateways_.size();
  }
  RecordedGateway& At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *gateways_.at(i);
  }
  std::vector<std::chrono::milliseconds> StartTimes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::chrono::milliseconds> times;
    for (const auto& g : gateways_) times.push_back(g->started_at);
    return times;
  }

  static GatewayRecorder*& Current() {
    static GatewayRecorder* current = nullptr;
    return current;
  }

  void Adopt(RecordedGateway* gateway) {
    if (!fail_for_.empty() && !gateway->letters.empty() &&
        gateway->letters[0]->Recipient().find(fail_for_) != std::string::npos) {
      throw Error("thread not started");
    }
    if (clock_) gateway->started_at = clock_();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gateways_.emplace_back(gateway);
    }
    // Kept for the test to read, but finished as far as the mailing can tell.
    if (!hold_ && gateway->OnFinished) gateway->OnFinished();
  }

 private:
  std::function<std::chrono::milliseconds()> clock_;
  std::string fail_for_;
  bool hold_ = false;
  std::mutex mutex_;
  std::vector<std::unique_ptr<RecordedGateway>> gateways_;
};

inline void RecordedGateway::Start() { GatewayRecorder::Current()->Adopt(this); }

// One pending-login row, the view's columns by name.
struct LoginRow {
  int32_t client_id = 1, emitent_number = 2, filial_number = 3, wbc_petrol_id = 4, wbc_petrol_type_id = 1;
  int32_t clientislnr = 0, clientisbonus = 0;
  std::string email = "client@example.com", wbl_login_md5 = "login", pass = "secret", wbc_name = "Client";
  int32_t pass_unknown = 0;
  db::DateTime describe_date_end{2027, 2, 1, 0, 0, 0};
  int32_t login_id = 10;

  PendingLogins::Row Values() const {
    return {client_id,         emitent_number, filial_number, wbc_petrol_id, wbc_petrol_type_id, clientislnr,
            clientisbonus,     email,          wbl_login_md5, pass,          wbc_name,           pass_unknown,
            describe_date_end, login_id};
  }
};

// A created table holding the rows, its cursor on the first.
inline PendingLogins TableOf(const std::vector<LoginRow>& rows) {
  PendingLogins table;
  table.Create();
  for (const LoginRow& row : rows) table.Append(row.Values());
  table.First();
  return table;
}

}  // namespace qvn::test
