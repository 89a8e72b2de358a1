// Which inbound peer makes room for a newcomer, and the address groups it goes by.
#include "p2p/evict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelk::p2p {
namespace {

using std::chrono::seconds;

TEST(EvictTest, AddressGroups) {
  struct Case {
    const char* host;
    const char* group;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0"},
      {"203.0.200.1", "203.0"},  // the same /16
      {"10.1.2.3", "10.1"},
      {"127.0.0.2", "127.0.0.2"},  // loopback: each address its own
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8:1:2::5", "20010db8::/32"},
      {"2001:db8:ffff::1", "20010db8::/32"},
      {"seed.example", "seed.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddrGroup(c.host), c.group) << c.host;
}

// A node of eight inbound peers, connected one second apart, oldest first.
struct Fixture {
  std::vector<std::string> groups;
  std::vector<InboundPeer> peers;
  explicit Fixture(std::vector<std::string> g) : groups(std::move(g)) {
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (size_t i = 0; i < groups.size(); ++i) {
      peers.push_back(InboundPeer{groups[i], t0 + seconds(static_cast<int>(i)), 0, 0});
    }
  }
};

TEST(EvictTest, YoungestOfTheLargestGroupGoes) {
  // Groups: a holds 5 links, b 2, c 1. One per kind is protected: one per group for one
  // group, then the longest connected.
  Fixture f({"a", "b", "a", "a", "c", "a", "b", "a"});
  for (uint64_t salt = 0; salt < 20; ++salt) {
    auto victim = PickInboundVictim(f.peers, "new", 1, salt);
    ASSERT_TRUE(victim);
    EXPECT_EQ(*victim, 7u) << "salt " << salt;  // a's youngest
  }
}

TEST(EvictTest, NewcomerFromTheLargestGroupIsRefused) {
  Fixture f({"a", "b", "a", "a", "c", "a", "b", "a"});
  EXPECT_FALSE(PickInboundVictim(f.peers, "a", 1, 0));
  EXPECT_TRUE(PickInboundVictim(f.peers, "b", 1, 0));
  // Every group as large as any other (nothing protected here): a newcomer from one of them
  // is refused, one from a new group is not.
  Fixture even({"a", "b", "c", "d", "e", "f", "g", "h"});
  EXPECT_FALSE(PickInboundVictim(even.peers, "a", 0, 0));
  auto victim = PickInboundVictim(even.peers, "z", 0, 0);
  ASSERT_TRUE(victim);
  EXPECT_EQ(*victim, 7u);  // ties go to the group with the youngest link
}

TEST(EvictTest, MeritProtects) {
  struct Case {
    const char* name;
    size_t peer;                 // a peer of the largest group that shows merit
    int64_t last_block, last_tx;
    std::optional<size_t> victim;
  };
  // a: 0, 2, 3, 5, 7. Protected without merit: the oldest (0) and one per group.
  const Case cases[] = {
      {"none", 7, 0, 0, 7},
      {"sent a new block", 7, 1000, 0, 5},
      {"sent a new transaction", 7, 0, 1000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"a", "b", "a", "a", "c", "a", "b", "a"});
    f.peers[c.peer].last_block_ns = c.last_block;
    f.peers[c.peer].last_tx_ns = c.last_tx;
    EXPECT_EQ(PickInboundVictim(f.peers, "new", 1, 0), c.victim);
  }

  // Only the most recent of several with merit is protected; the others go as usual.
  Fixture f({"a", "a", "a", "a"});
  f.peers[1].last_block_ns = 5;
  f.peers[2].last_block_ns = 9;
  f.peers[3].last_block_ns = 7;
  // Protected: 0 (its group's oldest), 2 (latest block), 1 (oldest of the rest).
  EXPECT_EQ(PickInboundVictim(f.peers, "new", 1, 0), 3u);
}

TEST(EvictTest, EveryoneProtectedRefusesTheNewcomer) {
  Fixture f({"a", "b", "c", "d"});
  EXPECT_FALSE(PickInboundVictim(f.peers, "new", 2, 0));  // 2 groups + 2 longest connected
  EXPECT_TRUE(PickInboundVictim(f.peers, "new", 1, 0));
  EXPECT_FALSE(PickInboundVictim({}, "new", 1, 0));
}

// An attacker with many links in a few groups cannot push out peers of other groups: only
// its own links go, whatever it does.
TEST(EvictTest, CrowdedGroupsLoseTheirOwn) {
  std::vector<std::string> groups = {"honest1", "honest2", "honest3"};
  for (int i = 0; i < 125; ++i) groups.push_back("attacker" + std::to_string(i % 4));
  Fixture f(groups);
  for (uint64_t salt = 0; salt < 20; ++salt) {
    auto victim = PickInboundVictim(f.peers, "honest4", 4, salt);
    ASSERT_TRUE(victim);
    EXPECT_TRUE(f.groups[*victim].starts_with("attacker"));
    auto again = PickInboundVictim(f.peers, "attacker1", 4, salt);
    EXPECT_TRUE(!again || f.groups[*again].starts_with("attacker"));
  }
}

}  // namespace
}  // namespace zelk::p2p
