// The invitation letter of one address of a pending login: a TLetter that carries the login's
// database id and description line and words the outcome messages for the mailing. Like every
// letter, used by one thread at a time: the worker while it builds it, then only its gateway.
#pragma once

#include <cstdint>
#include <string>

#include "smtp/letter.h"

namespace qvn {

class TInvitation : public TLetter {
 public:
  TInvitation();

  void SetId(int32_t id) { id_ = id; }
  void SetDescription(const std::string& description) { description_ = description; }
  int32_t Id() const { return id_; }
  const std::string& Description() const { return description_; }

  // "Error. <text> Invalid address: <recipient>  <description>" with the default format.
  void ReportError() const override;
  // rstrLetterSent with the recipient, the subject and the id.
  void ReportSent() const override;

 private:
  int32_t id_ = 0;
  std::string description_;
};

}  // namespace qvn
