// The SMTP gateway as its creator sees it: a short-lived sender of the letters queued on it through
// one SMTP session, which reports each outcome through callbacks and frees itself when it ends. With
// connection reuse it also asks its creator for more letters while its connection may carry them.
// The creator (the mailing worker) sets everything and adds the letters before Start; after Start
// only the thread that runs its session touches it, and the callbacks run on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "smtp/letter.h"
#include "smtp/smtp_types.h"

namespace qvn {

class ISmtpGateway {
 public:
  // A line for the journal; the flag is always true.
  using LogCallback = std::function<void(const std::string& text, bool flag)>;
  // A letter's outcome; the letter is null when the session could not be opened. The letter still
  // belongs to the gateway: callbacks read it during the call and keep no reference.
  using LetterCallback = std::function<void(const TLetter* letter)>;

  virtual ~ISmtpGateway() = default;

  virtual void SetHost(const std::string& host) = 0;
  virtual void SetPort(const std::string& port) = 0;  // a decimal number or a service name
  virtual void SetUserName(const std::string& user) = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual void SetAuthMode(smtp::TSmtpAuthType mode) = 0;
  virtual void SetTlsMode(smtp::TSmtpTlsType mode) = 0;
  virtual void SetTlsVerify(bool on) = 0;                  // check the server's certificate and name (on by default)
  virtual void SetTlsCAFile(const std::string& file) = 0;  // trusted CA certificates (PEM); empty: the system's
  // The letters one connection may carry, 1 to 1000 (1, the default: no more after the queued ones).
  virtual void SetLettersPerSession(int letters) = 0;

  // Sets the letter's OnNotify to OnLog and queues it; the gateway owns it from now on. Returns
  // the letter's index in the queue.
  virtual int AddLetter(std::unique_ptr<TLetter> letter) = 0;

  // Starts the gateway's session. On success the gateway owns itself and frees itself, with its
  // letters, when the session ends: the caller releases its pointer without deleting. Raises
  // qvn::Error when it cannot be started; the caller still owns the gateway then.
  virtual void Start() = 0;

  // Assigned directly by the creator before Start.
  bool ShowProtocol = true;  // forward the client's protocol lines to OnLog
  LogCallback OnLog;
  LetterCallback OnLetterError;
  LetterCallback OnLetterSent;
  // Called on the session's thread as the gateway's last act, after every outcome, whether the
  // session ended, failed or was aborted. Not called when Start raises.
  std::function<void()> OnFinished;
  // Connection reuse: once the queue is empty, and while the connection is up and has carried fewer
  // letters than SetLettersPerSession allows, the session asks for the next letter waiting for its
  // server; none (null) ends it with QUIT. A letter taken is the current one from then on: the
  // callbacks above report it and the session's lines, until the next is taken.
  std::function<std::unique_ptr<TLetter>()> TakeNextLetter;
  // A letter taken with TakeNextLetter that this connection could not begin: the server ended the
  // connection (closed it, answered 421, or refused the RSET before it) before it accepted the
  // letter's MAIL FROM. It goes back whole, unreported, to be sent through another session.
  std::function<void(std::unique_ptr<TLetter>)> GiveBackLetter;
};

}  // namespace qvn
