/*
 * Checks the p2p address helpers. ParseHostPort accepts or rejects host:port texts, AddressBook
 * stores a bounded set of address texts per source with seeds kept, HostOf reduces a remote end to
 * a normalised host, and ProvenAddrs keeps a capacity-bounded, newest-first list with one address
 * per host.
 */
#include "p2p/addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace zelk::p2p {
namespace {

TEST(AddrTest, HostPortTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // Per the cases, a port must be plain digits from 1 to 65535, IPv6 hosts need brackets, and an
  // empty host is accepted.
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
    // ASSERT stops at a wrong verdict before the fields are compared.
    ASSERT_EQ(ParseHostPort(c.text, &hp), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    }
  }
  // With any_port set, port 0 passes, and a null output pointer is accepted.
  EXPECT_TRUE(ParseHostPort("127.0.0.1:0", nullptr, /*any_port=*/true));
  EXPECT_TRUE(ParseHostPort(std::string(255, 'a') + ":1"));
  // A 255-character host passes but a 256-character one is refused.
  EXPECT_FALSE(ParseHostPort(std::string(256, 'a') + ":1"));
}

TEST(AddrTest, BookIsBoundedAndKeepsTextsExactly) {
  // As the next test shows, the first argument bounds the book's size and the second bounds one
  // source's share.
  AddressBook book(3, 3);
  EXPECT_TRUE(book.Add(":8338", "p"));
  // The same text is refused as a duplicate whatever source offers it.
  EXPECT_FALSE(book.Add(":8338", "q"));
  EXPECT_TRUE(book.Add("0.0.0.0:8338", "p"));  // another text for the same endpoint
  EXPECT_FALSE(book.Add("no-port", "p"));
  EXPECT_TRUE(book.Add("a:1", "p"));
  EXPECT_EQ(book.size(), 3u);
  auto all = book.All();
  // All gives no fixed order, so the result is sorted before comparing.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"0.0.0.0:8338", ":8338", "a:1"}));
}

// A full book takes new addresses in place of random old ones; one source holds a share at
// most and then replaces its own; seeds stay.
TEST(AddrTest, FullBookReplacesAndSourcesKeepToTheirShare) {
  AddressBook book(10, 4);
  ASSERT_TRUE(book.Add("seed:1", AddressBook::kSeed));
  for (int i = 0; i < 100; ++i) book.Add("junk" + std::to_string(i) + ":1", "10.0.0.1");
  // With a share of 4, a hundred adds from one source leave only 4 of its addresses, plus the
  // seed, which gives a size of 5.
  EXPECT_EQ(book.Owned("10.0.0.1"), 4u);
  EXPECT_EQ(book.size(), 5u);
  auto has = [&](const std::string& addr) {
    auto all = book.All();
    return std::find(all.begin(), all.end(), addr) != all.end();
  };
  EXPECT_TRUE(has("junk99:1"));  // the newest is always taken

  // 18 sources with 4 addresses each, 72 adds in all. Every add succeeds even though the book is
  // full, by replacing old entries.
  for (int host = 2; host < 20; ++host) {
    std::string source = "10.0.0." + std::to_string(host);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(book.Add("h" + std::to_string(host) + "-" + std::to_string(i) + ":1", source));
    }
  }
  EXPECT_EQ(book.size(), 10u);
  EXPECT_TRUE(has("seed:1"));
  EXPECT_TRUE(has("h19-3:1"));
  EXPECT_TRUE(book.Add("late:1", "10.0.0.99"));
  EXPECT_TRUE(has("late:1"));

  AddressBook seeds_only(1, 1);
  ASSERT_TRUE(seeds_only.Add("seed:1", AddressBook::kSeed));
  // A capacity-1 book whose only entry is a seed has nothing it may replace, so the add fails.
  EXPECT_FALSE(seeds_only.Add("other:1", "10.0.0.1"));
}

TEST(AddrTest, HostOfARemoteEnd) {
  EXPECT_EQ(HostOf("1.2.3.4:5"), "1.2.3.4");
  // The port and brackets are stripped, an IPv4-mapped address becomes dotted IPv4, and IPv6
  // letters are lowercased.
  EXPECT_EQ(HostOf("[::ffff:1.2.3.4]:5"), "1.2.3.4");
  EXPECT_EQ(HostOf("[2001:DB8::1]:5"), "2001:db8::1");
  EXPECT_EQ(HostOf("[::ffff:a:b]:5"), "::ffff:a:b");
  EXPECT_EQ(HostOf("no-port"), "no-port");
}

// One address per host, newest first, those before the cut left out; a full list gives up
// its oldest.
TEST(AddrTest, ProvenAddressesByHost) {
  ProvenAddrs proven(2);
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  using std::chrono::seconds;
  proven.Note("1.1.1.1:8338", t0);
  proven.Note("2.2.2.2:8338", t0 + seconds(1));
  proven.Note("1.1.1.1:9000", t0 + seconds(2));
  EXPECT_EQ(proven.Since(t0), (std::vector<std::string>{"1.1.1.1:9000", "2.2.2.2:8338"}));
  // Since includes entries noted exactly at the cut.
  EXPECT_EQ(proven.Since(t0 + seconds(2)), (std::vector<std::string>{"1.1.1.1:9000"}));
  proven.Note("3.3.3.3:1", t0 + seconds(3));
  // With capacity 2, a third host pushes out the oldest entry, 2.2.2.2.
  EXPECT_EQ(proven.Since(t0), (std::vector<std::string>{"3.3.3.3:1", "1.1.1.1:9000"}));
}

}  // namespace
}  // namespace zelk::p2p
