// Client-side waits of an SMTP session, after RFC 5321 section 4.5.3.2, plus the TLS handshake. Tests
// shorten them; the defaults are the RFC's.
#pragma once

namespace qvn::smtp {

struct TSmtpTimeouts {
  unsigned connectMs = 5 * 60 * 1000;    // name lookup, connection and greeting
  unsigned tlsMs = 5 * 60 * 1000;        // TLS handshake
  unsigned commandMs = 5 * 60 * 1000;    // HELO, EHLO, AUTH, MAIL FROM, RCPT TO, RSET, QUIT
  unsigned dataInitMs = 2 * 60 * 1000;   // reply to DATA
  unsigned dataBlockMs = 3 * 60 * 1000;  // each block of message lines leaving
  unsigned dataEndMs = 10 * 60 * 1000;   // reply to the end-of-data line
};

}  // namespace qvn::smtp
