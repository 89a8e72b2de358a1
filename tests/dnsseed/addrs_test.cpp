#include "dnsseed/addrs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::dnsseed {
namespace {

TEST(SplitHostPort, FollowsGoRules) {
  struct Case {
    std::string text;
    std::optional<HostPort> want;
  };
  const Case cases[] = {
      {"1.2.3.4:80", HostPort{"1.2.3.4", "80"}},
      {"[2001:db8::1]:8338", HostPort{"2001:db8::1", "8338"}},
      {":8338", HostPort{"", "8338"}},
      {"host:", HostPort{"host", ""}},
      {"[]:1", HostPort{"", "1"}},
      {"1.2.3.4", std::nullopt},     // no port
      {"::1", std::nullopt},         // too many colons
      {"[::1]", std::nullopt},       // no port after the bracket
      {"[::1]x:80", std::nullopt},   // the bracket is not followed by the last colon
      {"[::1]:80:9", std::nullopt},  // a colon after the port's
      {"a]:80", std::nullopt},       // stray bracket
      {"a[:80", std::nullopt},
      {"[a]:[80", std::nullopt},
      {"[a:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = splitHostPort(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.want->host) << c.text;
      EXPECT_EQ(got->port, c.want->port) << c.text;
    }
  }
}

TEST(ParseIPv4, LiteralsOnly) {
  struct Case {
    std::string host;
    std::optional<IPv4> want;
  };
  const Case cases[] = {
      {"1.2.3.4", IPv4{1, 2, 3, 4}},
      {"255.255.255.255", IPv4{255, 255, 255, 255}},
      {"::ffff:198.51.100.9", IPv4{198, 51, 100, 9}},
      {"::ffff:c633:6409", IPv4{198, 51, 100, 9}},  // the same, written in hexadecimal
      {"::1.2.3.4", std::nullopt},                  // IPv4-compatible, not mapped
      {"2001:db8::1", std::nullopt},
      {"::1", std::nullopt},
      {"01.2.3.4", std::nullopt},  // leading zero
      {"1.2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {std::string("1.2.3.4\0junk", 12), std::nullopt},
      {"seed.example.com", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIPv4(c.host), c.want) << c.host;
}

TEST(UsableIPv4, FiltersAndKeepsFirstOccurrence) {
  // One host twice with different ports, loopback, no host, unspecified, IPv6, a name, and a
  // private address without a port: the first host and the private address remain.
  EXPECT_EQ(usableIPv4({"203.0.113.5:8338", "203.0.113.5:9000", "127.0.0.1:8338", ":8338", "0.0.0.0:8338",
                        "[2001:db8::1]:8338", "seed.example.com:8338", "192.168.1.7"}),
            (std::vector<IPv4>{{203, 0, 113, 5}, {192, 168, 1, 7}}));

  EXPECT_EQ(usableIPv4({"127.255.0.1:1", "[::ffff:127.0.0.1]:1", "[::ffff:0.0.0.0]:1", "10.1.2.3:1",
                        "[::ffff:10.1.2.3]:2", "[::ffff:100.64.0.1]:3", "128.0.0.1", "126.255.255.255:4",
                        "1.2.3.4:5:6"}),
            (std::vector<IPv4>{{10, 1, 2, 3}, {100, 64, 0, 1}, {128, 0, 0, 1}, {126, 255, 255, 255}}));

  EXPECT_TRUE(usableIPv4({}).empty());
}

}  // namespace
}  // namespace zelk::dnsseed
