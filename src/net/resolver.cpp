// Resolution of connection properties: see resolver.h.
#include "net/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "net/host_lookup.h"
#include "net/socket_errors.h"

namespace qvn::net {

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Exactly four decimal parts separated by dots are accepted, with spaces allowed only before and
// after; leading zeros are read as decimal, so "010" is 10.
std::optional<std::uint32_t> ParseDottedIPv4(std::string_view text) {
  std::size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= n || text[i] != '.') return std::nullopt;
      ++i;
    }
    if (i >= n || !IsDigit(text[i])) return std::nullopt;
    unsigned number = 0;
    while (i < n && IsDigit(text[i])) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      // The check runs on every digit, so even a long digit run stops at the first value above
      // 255.
      if (number > 255) return std::nullopt;
      ++i;
    }
    value = (value << 8) | number;
  }
  while (i < n && text[i] == ' ') ++i;
  if (i != n) return std::nullopt;
  return htonl(value);
}

// The address is taken in network order, as stored in s_addr.
std::string FormatIPv4(std::uint32_t address) {
  char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::uint16_t ResolvePort(const std::string& port) {
  if (port.empty()) throw ESocketException("Winsock Resolve Port: Invalid Port.");
  if (IsDigit(port[0])) {
    unsigned value = 0;
    // Digits are read up to the first non-digit, so "80x" gives port 80.
    for (std::size_t i = 0; i < port.size() && IsDigit(port[i]); ++i)
      value = value * 10 + static_cast<unsigned>(port[i] - '0');
    return htons(static_cast<std::uint16_t>(value));
  }
  servent entry{}, *found = nullptr;
  char buf[1024];
  // A name that does not start with a digit is looked up as a tcp service; the reentrant call
  // fills buf and entry, and s_port is already in network order.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
    throw ESocketException("Winsock Resolve Port: Cannot convert port '" + port + "' - " + ErrorDescWithCode(11004));
  return static_cast<std::uint16_t>(found->s_port);
}

namespace {

TSocketAddress IPv4Address(std::uint32_t address) {
  TSocketAddress result;
  auto* sin = reinterpret_cast<sockaddr_in*>(&result.storage);
  sin->sin_family = AF_INET;
  // The address is stored as given, since ParseDottedIPv4 already answers in network order.
  sin->sin_addr.s_addr = address;
  result.length = sizeof(sockaddr_in);
  return result;
}

std::optional<TSocketAddress> ParseIPv6(const std::string& text) {
  TSocketAddress result;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
  // Only the address and the family are set; the storage's other fields stay as TSocketAddress's
  // default left them.
  if (inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr) != 1) return std::nullopt;
  sin6->sin6_family = AF_INET6;
  result.length = sizeof(sockaddr_in6);
  return result;
}

}  // namespace

TSocketAddress ResolveHost(const std::string& host) {
  if (host.empty()) throw ESocketException("Winsock Resolve Host: '" + host + "' Invalid IP address.");
  // Numeric forms are tried first, so literal addresses never reach the resolver.
  if (std::optional<std::uint32_t> address = ParseDottedIPv4(host)) return IPv4Address(*address);
  if (std::optional<TSocketAddress> address = ParseIPv6(host)) return *address;
  std::vector<std::string> addresses;
  int code = LookupHost(host, addresses);
  if (code != 0)
    throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + host + "' - " +
                           ErrorDescWithCode(code));
  // The lookup answers numeric texts of either family.
  if (std::optional<std::uint32_t> address = ParseDottedIPv4(addresses.front())) return IPv4Address(*address);
  return ParseIPv6(addresses.front()).value_or(TSocketAddress{});
}

std::string FormatAddress(const TSocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  // Families other than IPv4 and IPv6 give an empty string.
  if (address.Family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, text, sizeof text);
  else if (address.Family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, text, sizeof text);
  return text;
}

}  // namespace qvn::net
