// Resolution of a socket's connection properties: dotted IPv4 text, protocol names, port numbers and
// service names, and the address (IPv4 or IPv6) of a host. Everything but a host name is decided here or by the
// platform's protocol and service tables; a host name goes to a blocking lookup (host_lookup.h).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::net {

// Dotted IPv4 text: optional leading spaces, four decimal parts below 256 separated by exactly three
// dots (the text starts with a digit and each dot is followed by one), optional trailing spaces. The
// address in network byte order, or nothing when the text is not of that form.
std::optional<std::uint32_t> ParseDottedIPv4(std::string_view text);
// An address in network byte order as dotted text.
std::string FormatIPv4(std::uint32_t address);

// The failures below raise ESocketException with the texts "Winsock Resolve Port: ..." and
// "Winsock Resolve Host: ..." (Connect puts "connect: " before them).

// A TCP port: a leading digit gives the leading decimal digits as a 16-bit number; otherwise the
// service table's TCP entry for that name ("smtp" gives 25). Network byte order.
std::uint16_t ResolvePort(const std::string& port);
// A socket address of either family, its port left 0.
struct TSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int Family() const { return storage.ss_family; }
};

// A host: dotted IPv4 text ("255.255.255.255" included) or IPv6 text converts directly; a name gives
// the first address of a blocking lookup, of either family.
TSocketAddress ResolveHost(const std::string& host);
// The address as numeric text: "192.0.2.7", "::1".
std::string FormatAddress(const TSocketAddress& address);

}  // namespace qvn::net
