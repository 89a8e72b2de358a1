// Which proven addresses are kept and in what order a pass dials them: by network group, the
// best of each first, a crowded network never pushing out or standing in front of another.
#include "p2p/proven_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "p2p/addr.h"

namespace zelk::p2p {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;
const TimePoint t0 = TimePoint{} + std::chrono::hours(100);

TEST(ProvenOrderTest, NetworkGroups) {
  struct Case {
    const char* host;
    const char* group;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0"},
      {"203.0.200.1", "203.0"},
      {"203.1.113.7", "203.1"},
      // Loopback groups by /16 too: 127.1.x.x and 127.2.x.x are two networks here.
      {"127.1.0.1", "127.1"},
      {"127.1.9.9", "127.1"},
      {"127.2.0.1", "127.2"},
      {"2001:db8:1::1", "20010db8::/32"},
      {"2001:db8:ffff::2", "20010db8::/32"},
      {"2001:db9::1", "20010db9::/32"},
      {"seed.example.org", "seed.example.org"},
  };
  for (const Case& c : cases) EXPECT_EQ(NetGroup(c.host), c.group) << c.host;
}

// A thousand hosts of one network that shook hands once and left, after an honest H that
// stayed linked for a minute: the full list gives up crowd entries, never H, and a pass
// dials H among its first, each network's few interleaved.
TEST(ProvenOrderTest, CrowdedGroupNeitherPushesOutNorPrecedesAnotherGroup) {
  ProvenAddrs proven(1000);
  const std::string h = "127.9.0.1:8338";
  proven.Note(h, t0, seconds(60));
  for (int i = 0; i < 1000; ++i) {
    proven.Note("127.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":9",
                t0 + seconds(10) + std::chrono::milliseconds(i));
  }
  auto entries = proven.EntriesSince(t0);
  ASSERT_EQ(entries.size(), 1000u);
  ASSERT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.addr == h; }));

  for (const char* after : {"", "127.5", "127.9"}) {
    auto order = ProvenDialOrder(entries, 2, after);
    ASSERT_EQ(order.size(), 3u) << after;  // 2 of the crowd, and H
    EXPECT_EQ(std::count(order.begin(), order.begin() + 2, h), 1) << after;
  }
}

TEST(ProvenOrderTest, GroupsInRotationBestFirstWithin) {
  auto entry = [](std::string addr, int at_s, int linked_s, int block_s = -1) {
    ProvenEntry e;
    e.group = NetGroup(HostOf(addr));
    e.addr = std::move(addr);
    e.at = t0 + seconds(at_s);
    e.linked = seconds(linked_s);
    if (block_s >= 0) e.last_block = t0 + seconds(block_s);
    return e;
  };
  std::vector<ProvenEntry> entries = {
      entry("10.1.0.1:1", 50, 5),
      entry("10.1.0.2:1", 60, 500),
      entry("10.1.0.3:1", 70, 1),
      entry("10.2.0.1:1", 10, 10, 40),  // brought a block: the best of its group
      entry("10.2.0.2:1", 20, 10),
      entry("10.3.0.1:1", 90, 0),
      entry("10.3.0.2:1", 80, 0),  // no merit at all: the later seen first
  };
  struct Case {
    const char* after;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"", {"10.1.0.2:1", "10.2.0.1:1", "10.3.0.1:1", "10.1.0.1:1", "10.2.0.2:1", "10.3.0.2:1"}},
      {"10.1", {"10.2.0.1:1", "10.3.0.1:1", "10.1.0.2:1", "10.2.0.2:1", "10.3.0.2:1", "10.1.0.1:1"}},
      // A group that is gone: the next one in turn.
      {"10.2.5", {"10.3.0.1:1", "10.1.0.2:1", "10.2.0.1:1", "10.3.0.2:1", "10.1.0.1:1", "10.2.0.2:1"}},
      {"10.3", {"10.1.0.2:1", "10.2.0.1:1", "10.3.0.1:1", "10.1.0.1:1", "10.2.0.2:1", "10.3.0.2:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProvenDialOrder(entries, 2, c.after), c.order) << c.after;
  EXPECT_EQ(ProvenDialOrder(entries, 1).size(), 3u);
  EXPECT_TRUE(ProvenDialOrder({}, 2).empty());
}

// 200 networks of two hosts each that stayed linked longer than an honest N of another
// network, all of them due at every pass, and passes that reach 32 addresses each, going on
// after the last group they reached: N's turn comes within one round of the 201 groups.
TEST(ProvenOrderTest, EveryGroupGetsATurnWithinOneRound) {
  std::vector<ProvenEntry> entries;
  for (int g = 0; g < 200; ++g) {
    for (int k = 1; k <= 2; ++k) {
      ProvenEntry e;
      e.addr = "127." + std::to_string(10 + g) + ".0." + std::to_string(k) + ":9";
      e.group = NetGroup(HostOf(e.addr));
      e.at = t0 + seconds(100);
      e.linked = seconds(4);
      entries.push_back(e);
    }
  }
  ProvenEntry n;
  n.addr = "127.4.0.1:8338";
  n.group = NetGroup("127.4.0.1");
  n.at = t0 + seconds(200);
  n.linked = seconds(1);
  entries.push_back(n);
  for (const char* start : {"", "127.4", "127.40", "127.99"}) {
    std::string after = start;
    int passes = 0;
    bool dialled = false;
    while (!dialled && passes < 100) {
      auto order = ProvenDialOrder(entries, 2, after);
      order.resize(std::min<size_t>(order.size(), 32));
      dialled = std::find(order.begin(), order.end(), n.addr) != order.end();
      after = NetGroup(HostOf(order.back()));
      ++passes;
    }
    EXPECT_TRUE(dialled) << start;
    EXPECT_LE(passes, 201 / 32 + 1) << start;
  }
}

// A listener that keeps failing our dials, even after connecting, loses its proven standing;
// a handshake in between forgives what failed before, and the failures of another port of its
// host, which anyone can name, count for nothing.
TEST(ProvenOrderTest, RepeatedFailuresEndProvenStanding) {
  ProvenAddrs proven(10);
  const std::string honest = "127.1.0.1:8338";
  proven.Note(honest, t0, seconds(600), t0 + seconds(5));
  proven.Note("127.2.0.1:9", t0, seconds(4));
  auto listed = [&](const std::string& addr) {
    auto all = proven.Since(t0);
    return std::find(all.begin(), all.end(), addr) != all.end();
  };
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(proven.Failed("127.1.0.1:1"));
  EXPECT_TRUE(listed(honest));
  for (uint32_t i = 1; i < kMaxProvenFailures; ++i) EXPECT_FALSE(proven.Failed(honest));
  proven.Note(honest, t0 + seconds(1));
  for (uint32_t i = 1; i < kMaxProvenFailures; ++i) EXPECT_FALSE(proven.Failed(honest));
  EXPECT_TRUE(listed(honest));
  EXPECT_TRUE(proven.Failed(honest));
  EXPECT_FALSE(listed(honest));
  EXPECT_TRUE(listed("127.2.0.1:9"));
  EXPECT_FALSE(proven.Failed(honest));  // gone already
}

// Addresses that brought a block or linked long keep their dial place through failed dials,
// out of the seeder's offer until a handshake works again, and go before every address that
// only shook hands, whatever the rotation.
TEST(ProvenOrderTest, MeritOutlastsFailedDialsAndGoesFirst) {
  ProvenAddrs proven(1000, seconds(60));
  const std::string block = "127.250.0.1:1";
  const std::string long_link = "127.251.0.1:1";
  const std::string brief = "127.252.0.1:1";
  proven.Note(block, t0, seconds(1), t0 + seconds(1));
  proven.Note(long_link, t0, seconds(60));
  proven.Note(brief, t0, seconds(59));
  for (int i = 0; i < 400; ++i) {
    proven.Note("127." + std::to_string(10 + i % 200) + ".0." + std::to_string(1 + i / 200) + ":9",
                t0 + seconds(1), seconds(4));
  }
  struct Case {
    const std::string& addr;
    bool kept;
  };
  for (const Case& c : {Case{block, true}, Case{long_link, true}, Case{brief, false}}) {
    SCOPED_TRACE(c.addr);
    for (uint32_t i = 1; i < kMaxProvenFailures; ++i) EXPECT_FALSE(proven.Failed(c.addr));
    bool kept = !c.kept;
    EXPECT_TRUE(proven.Failed(c.addr, &kept));
    EXPECT_EQ(kept, c.kept);
    EXPECT_FALSE(proven.Failed(c.addr));
    auto offered = proven.Since(t0);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), c.addr), 0);
    auto entries = proven.EntriesSince(t0);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const ProvenEntry& e) { return e.addr == c.addr; }),
              c.kept ? 1 : 0);
  }
  for (const char* after : {"", "127.150", "127.251"}) {
    auto order = ProvenDialPlan(proven.EntriesSince(t0), 2, after, seconds(60));
    ASSERT_EQ(order.size(), 402u);
    auto firsts = std::vector<std::string>(order.begin(), order.begin() + 2);
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts, (std::vector<std::string>{block, long_link})) << after;
  }
  // A handshake there puts it back on offer.
  proven.Note(block, t0 + seconds(2));
  auto offered = proven.Since(t0);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), block), 1);
}

// A full list gives up the worst entry of its largest group; merit stays with the host.
TEST(ProvenOrderTest, FullListGivesUpTheWorstOfTheLargestGroup) {
  ProvenAddrs proven(3);
  proven.Note("10.1.0.1:1", t0, seconds(100));
  proven.Note("10.1.0.2:1", t0 + seconds(1));
  proven.Note("10.2.0.1:1", t0 + seconds(2));
  // The newest host of the crowded group still goes before the lone one of another.
  proven.Note("10.1.0.3:1", t0 + seconds(3));
  auto sorted = [&] {
    auto v = proven.Since(t0);
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(), (std::vector<std::string>{"10.1.0.1:1", "10.1.0.3:1", "10.2.0.1:1"}));
  // A later note without merit keeps the host's longest link.
  proven.Note("10.1.0.1:2", t0 + seconds(4));
  proven.Note("10.1.0.4:1", t0 + seconds(5));
  EXPECT_EQ(sorted(), (std::vector<std::string>{"10.1.0.1:2", "10.1.0.4:1", "10.2.0.1:1"}));
}

}  // namespace
}  // namespace zelk::p2p
