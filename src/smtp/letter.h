// A letter: one e-mail handed to an SMTP gateway, carrying its outcome back. Kinds of letter derive
// from it to word their outcome messages their own way.
// A letter is used by one thread at a time: its creator while it builds it, then only its gateway.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "smtp/letter_body.h"

namespace qvn {

class TLetter {
 public:
  // Receives the outcome messages; the flag is always true.
  using NotifyCallback = std::function<void(const std::string& text, bool flag)>;

  TLetter() = default;
  virtual ~TLetter() = default;
  TLetter(const TLetter&) = delete;
  TLetter& operator=(const TLetter&) = delete;

  void SetErrorCode(uint16_t code) { error_code_ = code; }
  void SetErrorText(const std::string& text) { error_text_ = text; }
  void SetErrorFormat(const std::string& format) { error_format_ = format; }
  void SetSentFormat(const std::string& format) { sent_format_ = format; }
  void SetSender(const std::string& sender) { sender_ = sender; }
  void SetSenderName(const std::string& name) { sender_name_ = name; }
  void SetSubject(const std::string& subject) { subject_ = subject; }
  void SetRecipient(const std::string& recipient) { recipient_ = recipient; }
  // The data lines of the message; the texts behind them may be shared with other letters.
  void SetBody(TLetterBody body) { body_ = std::move(body); }

  // File names of attachments; nothing in the daemon adds any.
  std::vector<std::string>& Attachments() { return attachments_; }
  const std::vector<std::string>& Attachments() const { return attachments_; }
  const TLetterBody* Body() const { return body_ ? &*body_ : nullptr; }  // none until SetBody
  uint16_t ErrorCode() const { return error_code_; }
  const std::string& ErrorText() const { return error_text_; }
  const std::string& ErrorFormat() const { return error_format_; }
  const std::string& SentFormat() const { return sent_format_; }
  const std::string& Sender() const { return sender_; }
  const std::string& SenderName() const { return sender_name_; }
  const std::string& Subject() const { return subject_; }
  const std::string& Recipient() const { return recipient_; }

  // Assigned by the gateway when the letter is queued.
  NotifyCallback OnNotify;

  // Hands the text to OnNotify when it is assigned.
  void Notify(const std::string& text) const;

  // Word the outcome and Notify it. They never raise: a format the formatter refuses (a broken
  // translation, say) is reported by the formatter's error text, so the outcome is still recorded.
  virtual void ReportError() const;
  virtual void ReportSent() const;

 protected:
  // Formats and notifies, reporting a refused format by its error text.
  void NotifyFormatted(const std::function<std::string()>& format) const;

 private:
  std::vector<std::string> attachments_;
  std::optional<TLetterBody> body_;
  uint16_t error_code_ = 0;
  std::string error_text_;
  std::string error_format_ = "Error: %1s";
  std::string sent_format_ = "The message has been sent to \"%s\".";
  std::string sender_;
  std::string sender_name_;
  std::string subject_;
  std::string recipient_;
};

}  // namespace qvn
