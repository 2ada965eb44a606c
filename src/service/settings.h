// The daemon's configuration: the process-wide values read from QVNMD.ini at every start.
// Written only during start-up, before any worker thread exists; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace qvn {

struct Settings {
  // [Management]
  int32_t MDEnabled = 1;
  int32_t IdleDelay = 10;             // seconds between polls; never negative after ReadSettings
  int32_t IdleBetweenMailDelay = 10;  // seconds between two letters of a batch; never negative
  int32_t Debug = 0;
  // [ORACLE]: the session pool's connection parameters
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
  std::string MailSubject;  // Windows-1251; the built-in subject unless the file has the key
  std::string SMTPHost;
  int32_t SMTPPort = 25;
  int32_t Tls = 0;
};

extern Settings gSettings;
extern std::string BaseDir;       // program directory, ending with "/"
extern std::string SettingsPath;  // BaseDir + "QVNMD.ini"

// Fills gSettings from SettingsPath; a missing file or key leaves the default. Never raises.
void ReadSettings();
// Writes the seventeen keys back to SettingsPath atomically. Raises "Unable to write to <path>".
void WriteSettings();

}  // namespace qvn
