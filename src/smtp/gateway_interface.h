// The SMTP gateway as its creator sees it: a short-lived sender of the letters queued on it through
// one SMTP session, which reports each outcome through callbacks and frees itself when it ends.
// The creator (the mailing worker) sets everything and adds the letters before Start; after Start
// only the thread that runs its session touches it.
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
};

}  // namespace qvn
