// The daemon's configuration: the process-wide values read from QVNMD.ini at every start.
// Written only during start-up, before any worker thread exists; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvn {

struct Settings {
  // [Management]
  int32_t MDEnabled = 1;
  int32_t IdleDelay = 10;             // seconds between polls; never negative after ReadSettings
  int32_t IdleBetweenMailDelay = 10;  // seconds between two letters of a batch; never negative
  int32_t Debug = 0;
  // [ORACLE]: the session pool's connection parameters, handed to the pool at start-up; OraHome
  // is kept in the file but means nothing to these drivers
  int32_t OraHome = 0;
  std::string TNS = "VORANTIK";
  std::string CurrentSchema = "QVN";
  std::string User = "QVN";
  std::string Password = "KXTQRB";
  // [Journal]
  std::string FileName;  // full path after ReadSettings; BaseDir + "QVNMD.jrn" by default
  int32_t LangID = 25;
  // [Mail]
  bool AuthRequired = false;
  std::string AuthUser;
  std::string AuthPassword;
  std::string MailSender;
  // Windows-1251; the built-in subject ("Приглашение - QVN") unless the file has the key
  std::string MailSubject = "\xCF\xF0\xE8\xE3\xEB\xE0\xF8\xE5\xED\xE8\xE5 - QVN";
  std::string SMTPHost;
  int32_t SMTPPort = 25;
  int32_t Tls = 0;

  // Read but never written back.
  int32_t MaxGateways = 32;       // [Management] letters in flight at once; 1 to 1000
  int32_t StopGrace = 30;         // [Management] seconds a stop waits for letters in flight; 0 to 600
  int32_t TlsVerify = 1;          // [Mail] 0: the SMTP server's certificate is not checked
  std::string TlsCAFile;          // [Mail] PEM file of the CA certificates trusted; empty: the system's
  int32_t LettersPerSession = 1;  // [Mail] letters one SMTP connection may carry; 1 to 1000

  // Where Password and AuthPassword came from: empty for the settings file, else the path of the
  // systemd credential (db-password, smtp-password in $CREDENTIALS_DIRECTORY) that replaced it.
  std::string PasswordFrom;
  std::string AuthPasswordFrom;
};

// What the last ReadSettings passed over, each a complete sentence in the file's code page.
struct SettingsNotes {
  std::vector<std::string> journaled;  // a start journals them: numbers not read, credentials not readable
  std::vector<std::string> checked;    // --check shows them too: text after a number, unknown keys
};

extern Settings gSettings;
extern SettingsNotes gSettingsNotes;  // written by ReadSettings, like gSettings
extern std::string BaseDir;           // program directory, ending with "/"
extern std::string SettingsPath;      // BaseDir + "QVNMD.ini"

// Fills gSettings from SettingsPath; a missing file or key leaves the value in force (a default-
// constructed Settings holds the defaults). A number is the value's leading digits; a value without
// any keeps the value in force and is noted in gSettingsNotes. A password that systemd hands over as
// a credential replaces the file's. FileName ends as a full path; IdleDelay 0 becomes 1 and
// a negative IdleDelay or IdleBetweenMailDelay becomes 10; MaxGateways below 1 becomes 32 and above
// 1000 becomes 1000; a negative StopGrace becomes 30 and one above 600 becomes 600; LettersPerSession
// below 1 becomes 1 and above 1000 becomes 1000. Never raises.
void ReadSettings();
// Writes the seventeen keys back to SettingsPath (LangID, MailSubject, MaxGateways, StopGrace, TlsVerify,
// TlsCAFile and LettersPerSession never, nor a password that came from a credential), atomically, and only when a key
// is missing or would read differently: a complete file is left untouched. A new file gets mode
// 0600, as it holds passwords. Raises qvn::Error "Unable to write to <path>" and the keys it lacks.
void WriteSettings();

}  // namespace qvn
