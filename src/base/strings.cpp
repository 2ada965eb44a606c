/*
 * Holds the built-in message texts and overlays translations from language files. kMessageKeys
 * pairs each key name with a member pointer into MessageStrings, in the same order as the text
 * table in BuiltInMessageStrings, so building the defaults, writing the default file and applying
 * a translation all walk one list. gMsg gets the built-ins during static initialisation;
 * LoadLanguage first writes the default file if it is missing, then ApplyLanguageFiles overlays
 * every matching file key by key.
 */
#include "base/strings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/cp1251.h"
#include "base/error.h"
#include "base/format.h"
#include "base/journal.h"
#include "base/profile.h"
#include "base/settings.h"

namespace qvn {

namespace {
// The default file is tagged with it, ApplyLanguageFiles does no scanning for it, and a file
// without rstrLANGID reads as it.
constexpr int32_t kBuiltInLanguage = 25;  // the language of the built-in texts
}  // namespace

// The key text is the member's own name, so the two cannot drift apart.
#define KEY(name) \
  MessageKey { #name, &MessageStrings::name }
// Its size must equal the member count of MessageStrings and of kUtf8; its order is the order of
// the language files.
const std::array<MessageKey, 33> kMessageKeys = {
    KEY(rstrLetterSent),
    KEY(rstrYourLogin),
    KEY(rstrPass),
    KEY(rstrClientName),
    KEY(rstrBlockDate),
    KEY(rstrNever),
    KEY(rstrPasswordUnknown),
    KEY(rstrORAConnectionSucceeded),
    KEY(rstrORAOnSetShema),
    KEY(rstrORAOnConnectingDB),
    KEY(rstr_msg_ErrorSMTPParamsConnet),
    KEY(rstr_msg_ErrorSMTPServer),
    KEY(rstr_msg_ErrorParamsEMessage),
    KEY(rstr_msg_ErrorEMessage),
    KEY(rstr_msg_SMTPConnected),
    KEY(rstr_msg_Disconnected),
    KEY(rstrNo),
    KEY(rstr_msg_DataProcessing),
    KEY(rstr_msg_SendingMessageToAddresses),
    KEY(rstr_msg_AttachedFiles),
    KEY(rstr_msg_DataProcessComplete),
    KEY(rstr_msg_NeedToExecFunction),
    KEY(rstr_msg_OnTryConnect),
    KEY(rstr_msg_NotSetSMTPServer),
    KEY(rstr_msg_NotSetLogin),
    KEY(rstr_msg_NotSetPassword),
    KEY(rstr_msg_SenderAddressNotSet),
    KEY(rstr_msg_GetSenderAddressError),
    KEY(rstr_msg_ReceiveAddressNotSet),
    KEY(rstr_msg_IncorrectAddressesRecievers),
    KEY(rstr_msg_ErrorIncorrectFile),
    KEY(rstr_msg_WhileSendMessage),
    KEY(rstrBlockDateNotExists),
};
#undef KEY

MessageStrings BuiltInMessageStrings() {
  // The source is UTF-8 for readability; the daemon's texts are Windows-1251 bytes.
  // In rstr_msg_SMTPConnected the letter after "SMTP-" is a Latin "c".
  static const char* const kUtf8[33] = {
      "Письмо по адресу \"%s\" отправлено. Тема: \"%s\". ID=%s",
      "Ваш логин",
      "Пароль",
      "Наименование клиента",
      "Дата блокировки",
      "никогда",
      "Для создания пароля обратитесь к администратору",
      "ORA: Соединение с БД установлено",
      "ORA: Ошибка при назначении схемы: \"%s\".",
      "ORA: Ошибка при соединении с БД: \"%s\".",
      "Ошибка <параметры соединения с SMTP-сервером>: %s",
      "Ошибка <SMTP-сервер>: %s",
      "Ошибка <параметры эл.сообщения>: %s",
      "Ошибка <эл.сообщение>: %s",
      "SMTP-cоединение установлено",
      "Отсоединение осуществлено",
      "Нет",
      "Обработка данных...",
      "Отправка сообщения по адресам",
      "прикрепленные файлы",
      "Обработка данных завершена",
      "необходимо выполнить функцию",
      "При попытке соединения",
      "Не задан сервер SMTP",
      "Не задан пользователь",
      "Не задан пароль",
      "Адрес отправителя не задан",
      "При обращении по адресу отправителя",
      "Не задан адрес назначения",
      "Неверные адреса назначения",
      "Ошибка: Неверный файл",
      "При передаче сообщения",
      "не задана",
  };
  MessageStrings m;
  // kUtf8[i] belongs to kMessageKeys[i], so reordering either table alone puts texts under the
  // wrong keys.
  for (size_t i = 0; i < kMessageKeys.size(); ++i) m.*(kMessageKeys[i].text) = Utf8ToCp1251(kUtf8[i]);
  return m;
}

// Defined after kMessageKeys in this file, so the table is already initialised when this runs at
// start-up.
MessageStrings gMsg = BuiltInMessageStrings();

bool WriteDefaultLanguageFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  try {
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    // Directory creation and the save may throw; any std::exception makes the function return
    // false.
    if (!dir.empty()) std::filesystem::create_directories(dir);
    Profile ini(path);
    ini.WriteInteger("TITLE", "rstrLANGID", kBuiltInLanguage);
    // Quoted so that a translator sees where each text begins and ends; the quotes inside stay bare.
    for (const MessageKey& k : kMessageKeys) ini.WriteString("WORDS", k.key, "\"" + gMsg.*(k.text) + "\"");
    // The file holds no secrets, so it is left readable by all.
    ini.Save(0644);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void LoadLanguage(int32_t langId) {
  WriteDefaultLanguageFile(BaseDir + "QVNMDLang_ru.ini");
  ApplyLanguageFiles(langId);
}

std::vector<std::string> ApplyLanguageFiles(int32_t langId) {
  std::vector<std::string> applied;
  // The built-in language needs no file: gMsg stays as it is and the list is empty.
  if (langId == kBuiltInLanguage) return applied;

  // Sorted by name (byte order): of two files with one number the later name wins, on any file system.
  std::vector<std::string> names;
  DIR* dir = opendir(BaseDir.c_str());
  // An unreadable directory applies nothing and raises nothing.
  if (!dir) return applied;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    // 14 is the length of "QVNMDLang_" plus ".ini", which keeps the prefix and suffix from
    // overlapping.
    if (name.size() >= 14 && name.starts_with("QVNMDLang_") && name.ends_with(".ini")) names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string path = BaseDir + name;
    struct stat st;
    // stat follows links; names that fail it or are not regular files, such as directories, are
    // skipped.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Profile ini(path);
    // A file without rstrLANGID reads as 25, so it never matches here, since langId 25 returned
    // earlier.
    if (ini.ReadInteger("TITLE", "rstrLANGID", kBuiltInLanguage) != langId) continue;
    applied.push_back(path);
    // Kept so that a refused text falls back to what was in force before this file, possibly an
    // earlier file's translation.
    std::string letter_sent = gMsg.rstrLetterSent;
    // A missing key keeps the text in force, so a partial file changes only its own keys and a
    // later file overrides an earlier one.
    for (const MessageKey& k : kMessageKeys) gMsg.*(k.text) = ini.ReadString("WORDS", k.key, gMsg.*(k.text));
    // The sent-letter text is filled with three texts later, on every letter: a translation that
    // cannot take them is refused here, once, instead of failing each letter.
    try {
      // A trial with three empty texts; Format raises Error when the text cannot take them.
      Format(gMsg.rstrLetterSent, {"", "", ""});
    } catch (const Error& e) {
      WriteJournal("Error. Language file " + path + ": rstrLetterSent ignored. " + e.what());
      gMsg.rstrLetterSent = letter_sent;
    }
  }
  return applied;
}

}  // namespace qvn
