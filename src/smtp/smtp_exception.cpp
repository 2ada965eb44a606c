/*
 * Gives the unqualified class name of an error: a fixed name for SmtpException, the socket error's
 * own name, else the demangled type name cut after its last "::".
 */
#include "smtp/smtp_exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "net/socket_errors.h"

namespace qvn::smtp {

std::string ExceptionClassName(const std::exception& e) {
  if (dynamic_cast<const SmtpException*>(&e)) return "SmtpException";
  if (auto* socketError = dynamic_cast<const net::ESocketException*>(&e)) return socketError->ClassName();
  int status = 0;
  // The demangled name is malloc'd, hence std::free; a nonzero status falls back to the mangled
  // name.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string text = status == 0 && name ? name.get() : typeid(e).name();
  size_t colon = text.rfind("::");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

}  // namespace qvn::smtp
