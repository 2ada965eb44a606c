// Socket error numbers and texts. Errors keep their Windows Sockets numbers (they reach the journal and
// the database); errno and resolver failures are mapped onto them.
#pragma once

#include <string>

#include "base/error.h"

namespace qvn::net {

// Raised by socket operations called by the owner (misuse, resolution, reported socket errors).
class ESocketException : public qvn::Error {
 public:
  using qvn::Error::Error;
  // Class name shown in the SMTP client's error texts.
  virtual const char* ClassName() const { return "ESocketException"; }
};

// Description of a Windows Sockets error number: "Connection refused" for 10061, "No Error" for 0,
// "Not a WinSock error" for unknown numbers.
std::string ErrorDesc(int code);
// The description followed by " (#", the code and ")", as used in lookup and resolution errors.
std::string ErrorDescWithCode(int code);
// The report form: description, " (#", code, " in ", operation, ")".
std::string ErrorReport(int code, const std::string& operation);

// errno -> Windows Sockets number (ECONNREFUSED -> 10061, EAGAIN -> 10035, ...); unknown values pass
// through unchanged (and so read "Not a WinSock error").
int WinsockErrorFromErrno(int err);
// getaddrinfo / getservbyname-style failure (EAI_*) -> Windows Sockets number (EAI_NONAME -> 11001).
int WinsockErrorFromGai(int gaiError, int err);

// The local host name (gethostname, cut at the first zero byte); raises ESocketException
// "Winsock Get Host Name failed".
std::string LocalHostName();

}  // namespace qvn::net
