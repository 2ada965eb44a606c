// The SMTP client's own failure (misuse, empty recipient list, unsafe command text), and the class name
// shown for any failure in the client's "500 Internal client error" texts.
#pragma once

#include <exception>
#include <string>

#include "base/error.h"

namespace qvn::smtp {

class SmtpException : public qvn::Error {
 public:
  using qvn::Error::Error;
};

// "SmtpException", "ESocketException", ... : the unqualified class name of the error.
std::string ExceptionClassName(const std::exception& e);

}  // namespace qvn::smtp
