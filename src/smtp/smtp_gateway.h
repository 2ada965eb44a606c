// The SMTP gateway: delivers the letters queued on it through one SMTP session of its own client, over
// the TLS context every gateway to the same server shares (net/tls_context_cache.h), reports each outcome through its
// callbacks, and frees itself when the session is over. With connection reuse it then takes the letters waiting for
// the same server (TakeNextLetter), up to its letters per session: MAIL FROM again on the same connection, RSET first
// after a failed one. Its session runs on one of the shared session loop threads, beside other gateways' sessions.
// Owner: the creator until Start, then that loop thread; only the start of Open runs on the main thread, while the
// loop thread waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/session_threads.h"
#include "net/tls_context_cache.h"
#include "smtp/gateway_interface.h"
#include "smtp/ssl_smtp_cli.h"

namespace qvn {

class TSmtpGateway : public ISmtpGateway {
 public:
  TSmtpGateway();
  ~TSmtpGateway() override;
  TSmtpGateway(const TSmtpGateway&) = delete;
  TSmtpGateway& operator=(const TSmtpGateway&) = delete;

  void SetHost(const std::string& host) override { host_ = host; }
  void SetPort(const std::string& port) override { port_ = port; }
  void SetUserName(const std::string& user) override { userName_ = user; }
  void SetPassword(const std::string& password) override { password_ = password; }
  void SetAuthMode(smtp::TSmtpAuthType mode) override { authMode_ = mode; }
  void SetTlsMode(smtp::TSmtpTlsType mode) override { tlsMode_ = mode; }
  void SetTlsVerify(bool on) override { tlsVerify_ = on; }
  void SetTlsCAFile(const std::string& file) override { tlsCAFile_ = file; }
  void SetLettersPerSession(int letters) override { lettersPerSession_ = letters; }

  int AddLetter(std::unique_ptr<TLetter> letter) override;
  void Start() override;

  // Gateways started and not yet freed, process-wide. The daemon's exit looks at it: static
  // destructors must not run under gateways still mid-session.
  static int Running() { return running_.load(); }

  // How a gateway has its session's Open started: the host hands in its main-thread call at
  // start-up, before any gateway runs. Unset, Open starts on the loop thread itself.
  using MainThreadCall = std::function<void(const std::function<void()>&)>;
  static void SetMainThreadCall(MainThreadCall call);

  // Ends every running gateway's session at once (a stop whose grace has run out): it reports
  // nothing more for its letters and frees itself.
  static void AbortRunning();

 private:
  // On the loop thread: makes the client and queues the session's Open.
  void Run();
  void Begin();
  // On the loop thread: has the main thread start the queued Opens, in one call.
  static void StartOpens();
  void ConfigureClient();
  void Log(const std::string& text);
  void ClientDisplay(const std::string& text);
  void ClientRequestDone(smtp::TSmtpRequest rqType, uint16_t errorCode);
  // A Mail request ended: the current letter's outcome is reported, or the letter goes back.
  void LetterDone(uint16_t errorCode);
  // Whether the current letter failed before the server began it: a letter after the first on this
  // connection whose MAIL FROM was not accepted, the connection gone or closing (421).
  bool NeverBegun(uint16_t errorCode) const;
  // Hands the current letter back through GiveBackLetter, unreported (freed when nobody takes it).
  void GiveBack();
  void NextLetter();
  // With the queue empty: a letter from TakeNextLetter, when this connection may carry one more.
  void TakeLetter();
  void SendLetter();
  // Sets the letter's OnNotify to OnLog and queues it.
  void Queue(std::unique_ptr<TLetter> letter);
  void ClientGetData(int lineNum, char* msgLine, int maxLen, bool& more);
  // Ends the session: the gateway is freed by a later task of its loop, never inside the client's
  // own handlers. Further calls do nothing.
  void Finish();
  void Free();

  static std::atomic<int> running_;
  static MainThreadCall mainThreadCall_;  // written once at start-up, before any gateway exists
  // Started gateways by serial number, for AbortRunning; guards aborted_ of each.
  static std::mutex registryLock_;
  static std::map<uint64_t, TSmtpGateway*> registry_;
  static uint64_t lastSerial_;  // guarded by registryLock_
  // Set by Start, unique in the process: the registry's key and the prefix of the session's lines,
  // which tells one session's lines from another's on a shared loop thread.
  uint64_t serial_ = 0;
  net::TSessionThread* loop_ = nullptr;  // set by Start
  bool aborted_ = false;
  // The loop thread's, and the main thread's while the loop waits for its call.
  bool finishing_ = false;
  // The loop thread's: the session opened; the letters it reported an outcome for; RSET before the next
  // letter (the last transaction failed); the server announced its close (421).
  bool opened_ = false;
  int carried_ = 0;
  bool resetFirst_ = false;
  bool serverClosing_ = false;
  // This loop thread's gateways waiting for their Open to start.
  static thread_local std::vector<TSmtpGateway*> opening_;

  smtp::TSmtpAuthType authMode_ = smtp::smtpAuthNone;
  std::unique_ptr<TLetter> currentLetter_;
  std::string host_;
  smtp::TSmtpTlsType tlsMode_ = smtp::smtpTlsNone;
  bool tlsVerify_ = true;
  std::string tlsCAFile_;
  int lettersPerSession_ = 1;
  std::deque<std::unique_ptr<TLetter>> letters_;
  std::string password_;
  std::string port_;
  std::unique_ptr<smtp::TSslSmtpCli> client_;  // the destructor frees it before tlsContext_, which it uses
  std::string userName_;
  std::shared_ptr<net::TTlsContext> tlsContext_;  // shared: its sessions are resumed by the next gateways
};

}  // namespace qvn
