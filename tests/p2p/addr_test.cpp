#include "p2p/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::p2p {
namespace {

TEST(AddrTest, HostPortTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8338", true, "127.0.0.1", 8338},
      {"seed.example.org:1", true, "seed.example.org", 1},
      {":8338", true, "", 8338},
      {"[::1]:65535", true, "::1", 65535},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", 80},
      {"host:65536", false, "", 0},
      {"host:0", false, "", 0},
      {"host:", false, "", 0},
      {"host:08x", false, "", 0},
      {"host:+80", false, "", 0},
      {"host", false, "", 0},
      {"", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"[]:80", false, "", 0},
      {"a b:80", false, "", 0},
      {"evil\n[p2p] x:80", false, "", 0},
      {"user@host:80", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HostPort hp;
    ASSERT_EQ(ParseHostPort(c.text, &hp), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    }
  }
  EXPECT_TRUE(ParseHostPort("127.0.0.1:0", nullptr, /*any_port=*/true));
  EXPECT_TRUE(ParseHostPort(std::string(255, 'a') + ":1"));
  EXPECT_FALSE(ParseHostPort(std::string(256, 'a') + ":1"));
}

TEST(AddrTest, BookIsBoundedAndKeepsTextsExactly) {
  AddressBook book(3);
  EXPECT_TRUE(book.Add(":8338"));
  EXPECT_FALSE(book.Add(":8338"));
  EXPECT_TRUE(book.Add("0.0.0.0:8338"));  // another text for the same endpoint
  EXPECT_FALSE(book.Add("no-port"));
  EXPECT_TRUE(book.Add("a:1"));
  EXPECT_FALSE(book.Add("b:1"));  // full
  EXPECT_EQ(book.size(), 3u);
  auto all = book.All();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"0.0.0.0:8338", ":8338", "a:1"}));
}

}  // namespace
}  // namespace zelk::p2p
