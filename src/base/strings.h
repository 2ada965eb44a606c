// The 33 localisable message strings (Windows-1251), with built-in Russian texts; a language file
// selected by LangID may replace them at start-up. Read-only once the worker runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvn {

struct MessageStrings {
  std::string rstrLetterSent;
  std::string rstrYourLogin;
  std::string rstrPass;
  std::string rstrClientName;
  std::string rstrBlockDate;
  std::string rstrNever;
  std::string rstrPasswordUnknown;
  std::string rstrORAConnectionSucceeded;
  std::string rstrORAOnSetShema;
  std::string rstrORAOnConnectingDB;
  std::string rstr_msg_ErrorSMTPParamsConnet;
  std::string rstr_msg_ErrorSMTPServer;
  std::string rstr_msg_ErrorParamsEMessage;
  std::string rstr_msg_ErrorEMessage;
  std::string rstr_msg_SMTPConnected;
  std::string rstr_msg_Disconnected;
  std::string rstrNo;
  std::string rstr_msg_DataProcessing;
  std::string rstr_msg_SendingMessageToAddresses;
  std::string rstr_msg_AttachedFiles;
  std::string rstr_msg_DataProcessComplete;
  std::string rstr_msg_NeedToExecFunction;
  std::string rstr_msg_OnTryConnect;
  std::string rstr_msg_NotSetSMTPServer;
  std::string rstr_msg_NotSetLogin;
  std::string rstr_msg_NotSetPassword;
  std::string rstr_msg_SenderAddressNotSet;
  std::string rstr_msg_GetSenderAddressError;
  std::string rstr_msg_ReceiveAddressNotSet;
  std::string rstr_msg_IncorrectAddressesRecievers;
  std::string rstr_msg_ErrorIncorrectFile;
  std::string rstr_msg_WhileSendMessage;
  std::string rstrBlockDateNotExists;
};

// The texts in force; built-in until LoadLanguage replaces some of them.
extern MessageStrings gMsg;

// The keys in their fixed order (the order of the language files).
struct MessageKey {
  const char* key;
  std::string MessageStrings::*text;
};
extern const std::array<MessageKey, 33> kMessageKeys;

// Built-in texts, as a fresh value (tests and the default language file use it).
MessageStrings BuiltInMessageStrings();

// Writes BaseDir/QVNMDLang_ru.ini when missing, then (unless langId is 25) applies every regular
// file BaseDir/QVNMDLang_*.ini whose TITLE/rstrLANGID is langId, in byte order of their names.
// A translated rstrLetterSent that cannot take three texts is journaled and not applied.
void LoadLanguage(int32_t langId);
// LoadLanguage without writing the default file; returns the paths of the files applied.
std::vector<std::string> ApplyLanguageFiles(int32_t langId);
// True when the file existed or was written; never rewrites an existing file.
bool WriteDefaultLanguageFile(const std::string& path);

}  // namespace qvn
