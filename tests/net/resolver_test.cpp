// Resolution of connection properties: dotted IPv4 text, protocols, ports and service names, hosts,
// each as a table of texts and what they must give (or the exact error text).
#include "net/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/host_lookup.h"
#include "net/socket_errors.h"

namespace qvn::net {
namespace {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ESocketException& e) {
    return e.what();
  }
  return "no error";
}

TEST(Resolver, DottedIPv4Text) {
  struct Case {
    const char* text;
    const char* address;  // dotted form of the result, null when the text is refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"  192.0.2.1  ", "192.0.2.1"},  // spaces around
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.001.0.0009", "10.1.0.9"},  // leading zeros are decimal
      {"256.1.1.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {".1.2.3", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.", nullptr},
      {"1.2.3.4x", nullptr},
      {"1.2.3. 4", nullptr},
      {"\t1.2.3.4", nullptr},  // only spaces are skipped
      {"host.example", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::uint32_t> address = ParseDottedIPv4(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(address.has_value());
      continue;
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(FormatIPv4(*address), c.address);
    in_addr expected{};
    inet_pton(AF_INET, c.address, &expected);
    EXPECT_EQ(*address, expected.s_addr);  // network byte order
  }
}

TEST(Resolver, PortsAndServiceNames) {
  struct Case {
    const char* port;
    int number;
  };
  const Case cases[] = {
      {"25", 25},   {"25x", 25},         {"0", 0}, {"65535", 65535}, {"70000", 4464},  // cut to 16 bits
      {"smtp", 25}, {"submission", 587},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(ntohs(ResolvePort(c.port)), c.number);
  }
  EXPECT_EQ(ErrorOf([] { ResolvePort(""); }), "Winsock Resolve Port: Invalid Port.");
  EXPECT_EQ(ErrorOf([] { ResolvePort("no-such-service"); }),
            "Winsock Resolve Port: Cannot convert port 'no-such-service' - No Data (#11004)");
}

TEST(Resolver, HostsAndBlockingLookup) {
  EXPECT_EQ(FormatAddress(ResolveHost("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(ResolveHost("192.0.2.7").Family(), AF_INET);
  EXPECT_EQ(FormatAddress(ResolveHost("255.255.255.255")), "255.255.255.255");
  EXPECT_EQ(FormatAddress(ResolveHost("::1")), "::1");
  EXPECT_EQ(ResolveHost("::1").Family(), AF_INET6);
  EXPECT_EQ(FormatAddress(ResolveHost("2001:db8::7")), "2001:db8::7");
  // Where the hosts file lists ::1 for localhost too, the resolver may put it first.
  const std::string local = FormatAddress(ResolveHost("localhost"));
  EXPECT_TRUE(local == "127.0.0.1" || local == "::1") << local;
  EXPECT_EQ(ErrorOf([] { ResolveHost(""); }), "Winsock Resolve Host: '' Invalid IP address.");
  EXPECT_EQ(ErrorOf([] { ResolveHost("no-such-host.invalid"); }),
            "Winsock Resolve Host: Cannot convert host address 'no-such-host.invalid' - Host not found (#11001)");

  std::vector<std::string> addresses;
  EXPECT_EQ(LookupHost("localhost", addresses), 0);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  addresses.clear();
  EXPECT_EQ(LookupHost("no-such-host.invalid", addresses), 11001);
  EXPECT_TRUE(addresses.empty());
}

}  // namespace
}  // namespace qvn::net
