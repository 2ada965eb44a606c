/*
 * Builds the daemon's built-in message texts. KEY pairs each MessageStrings member's name with a
 * pointer to that member, and kMessageKeys lists 33 of them in a fixed order.
 * BuiltInMessageStrings walks that list beside a parallel table of UTF-8 texts, converts each text
 * to Windows-1251 and stores it through the member pointer. gMsg holds the result from static
 * initialization on.
 */
#include "service/strings.h"

#include "service/cp1251.h"

namespace qvn {

// #name turns the member's identifier into its text, so a key's name and its member pointer cannot
// disagree.
#define KEY(name) MessageKey{#name, &MessageStrings::name}
// The order here is the order of kUtf8 in BuiltInMessageStrings: entry i of one belongs to entry i
// of the other. Adding, removing or moving a key means the same change there, and in both array
// sizes.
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
  // m.*(kMessageKeys[i].text) is the member that key i points at; for example, i = 0 writes
  // rstrLetterSent from the first text of kUtf8.
  for (size_t i = 0; i < kMessageKeys.size(); ++i) m.*(kMessageKeys[i].text) = Utf8ToCp1251(kUtf8[i]);
  return m;
}

// Filled during this translation unit's dynamic initialization, so it holds the built-in texts
// before main starts.
MessageStrings gMsg = BuiltInMessageStrings();

}  // namespace qvn
