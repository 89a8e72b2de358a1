// The rule units behind the connection cap: a body's pace over its recent window, and which
// connection may give way.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "httpx/body_pace.h"
#include "httpx/slot_rules.h"

namespace zelk::httpx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(PaceWindow, TheRateCountsOverTheRecentWindowOnly) {
  const BodyPace pace{10s, 5s, 5s, 1024};
  struct Case {
    const char* name;
    uint64_t burst;       // at the start
    uint64_t per_second;  // then every second, for 60 s
    // Seconds from the start at which the body falls below its pace; 0 for never.
    int cut_at;
  } cases[] = {
      {"steady above the rate", 0, 1100, 0},
      {"burst, then above the rate", 4096, 1100, 0},
      {"burst, then below the rate", 4096, 900, 6},
      {"a large burst pays for one window, not more", 1 << 20, 900, 6},
      {"nothing but a burst", 4096, 0, 6},
      {"silent from the start", 0, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point t0{};
    PaceWindow w;
    w.Start(pace, t0, c.burst);
    int cut = 0;
    for (int s = 1; s <= 60 && cut == 0; ++s) {
      // Each second's bytes come in ten pieces.
      for (int i = 1; i <= 10; ++i) {
        Clock::time_point t = t0 + std::chrono::milliseconds(s * 1000 - 1000 + i * 100);
        if (w.Deadline() < t) {
          cut = s;
          break;
        }
        w.Arrived(c.per_second / 10, t);
      }
    }
    EXPECT_EQ(cut, c.cut_at);
  }
}

TEST(PaceWindow, SilenceAndGraceStillHold) {
  const Clock::time_point t0{};
  PaceWindow w;
  w.Start(BodyPace{2s, 5s, 5s, 1024}, t0, 100'000);
  EXPECT_EQ(w.Deadline(), t0 + 2s);  // silent for 2 s, however much came
  w.Start(BodyPace{10s, 5s, 5s, 0}, t0, 0);
  EXPECT_EQ(w.Deadline(), t0 + 10s);  // no rate to keep
  w.Start(BodyPace{10s, 3s, 5s, 1024}, t0, 100);
  EXPECT_EQ(w.Deadline(), t0 + 3s);  // no cut within the grace

  // What came lately, for the slot rules.
  w.Start(BodyPace{10s, 5s, 5s, 1024}, t0, 0);
  for (int s = 1; s <= 8; ++s) w.Arrived(100, t0 + std::chrono::seconds(s));
  Clock::time_point since;
  EXPECT_EQ(w.Recent(t0 + 8s, &since), 600u);
  EXPECT_EQ(since, t0 + 3s);
  // A body well above the rate shows all it sent lately, not just what the rate asks.
  w.Start(BodyPace{10s, 5s, 5s, 1024}, t0, 0);
  for (int i = 1; i <= 100; ++i) w.Arrived(205, t0 + std::chrono::milliseconds(100 * i));
  EXPECT_GE(w.Recent(t0 + 10s, &since), 9000u);
  w.Start(BodyPace{10s, 5s, 5s, 1024}, t0, 300);
  EXPECT_EQ(w.Recent(t0 + 1s, &since), 300u);
  EXPECT_EQ(since, t0);  // never before the start
}

TEST(PaceWindow, TheServersOwnWaitsAreLeftOut) {
  const Clock::time_point t0{};
  PaceWindow w;
  w.Start(BodyPace{10s, 5s, 5s, 1024}, t0, 0);
  for (int s = 1; s <= 6; ++s) w.Arrived(2048, t0 + std::chrono::seconds(s));
  const Clock::time_point before = w.Deadline();
  Clock::time_point since;
  const uint64_t recent = w.Recent(t0 + 6s, &since);
  // The server read nothing for 30 s: afterwards the body stands where it stood.
  w.Skip(30s);
  EXPECT_EQ(w.Deadline(), before + 30s);
  Clock::time_point since_after;
  EXPECT_EQ(w.Recent(t0 + 36s, &since_after), recent);
  EXPECT_EQ(since_after, since + 30s);
  // Silence is counted from the last byte as well.
  w.Start(BodyPace{2s, 5s, 5s, 0}, t0, 100);
  w.Skip(10s);
  EXPECT_EQ(w.Deadline(), t0 + 12s);
}

TEST(SlotRules, WhoMayGiveWayAndByWhichRule) {
  using Doing = SlotView::Doing;
  const SlotRules rules{200ms, 1s, 1024, 2s};
  const Clock::time_point now = Clock::time_point{} + 1h;
  auto view = [&](Doing d) {
    SlotView v;
    v.doing = d;
    v.admitted = now - 10s;
    v.since = now - 3s;
    v.recent_since = now - 1s;
    v.recent = 4096;
    v.write_progress = now - 100ms;
    return v;
  };
  struct Case {
    const char* name;
    SlotView v;
    int rule;  // 0 for none
    bool busy = false;  // ranks, but cannot give way yet
  };
  std::vector<Case> cases = {
      {"served", view(Doing::kServed), 0},
      {"idle", view(Doing::kIdle), 1},
      {"waiting for a head", view(Doing::kHead), 2},
      {"waiting for room for its reply", view(Doing::kRoomWait), 2},
      {"a body that keeps its pace", view(Doing::kBodyWait), 5},
      {"a reply being taken", view(Doing::kWriteWait), 0},
  };
  SlotView v = view(Doing::kIdle);
  v.admitted = now;
  cases.push_back({"idle, just admitted", v, 1});
  v.doing = Doing::kHead;
  cases.push_back({"a head, just admitted", v, 2, true});
  v = view(Doing::kBodyWait);
  v.recent = 500;
  cases.push_back({"a slow body", v, 3});
  v = view(Doing::kWriteWait);
  v.write_progress = now - 1s;
  cases.push_back({"a stalled reply", v, 4});
  v = view(Doing::kRoomWait);
  v.admitted = now;
  cases.push_back({"waiting for room, just admitted", v, 2, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = OfferToGiveWay(c.v, rules, now);
    EXPECT_EQ(offer ? offer->rule : 0, c.rule);
    EXPECT_EQ(offer && offer->busy, c.busy);
  }
}

TEST(SlotRules, AmongBodiesTheSlowestLatelyGivesWayWhateverItsAge) {
  const SlotRules rules{200ms, 1s, 1024, 1s};
  const Clock::time_point now = Clock::time_point{} + 1h;
  // Admitted this long ago, and this many bytes over the last `over` (its window, or its age).
  auto body = [&](std::chrono::milliseconds age, uint64_t recent, std::chrono::milliseconds over) {
    SlotView v;
    v.doing = SlotView::Doing::kBodyWait;
    v.admitted = now - age;
    v.recent_since = now - over;
    v.recent = recent;
    return v;
  };
  struct Case {
    const char* name;
    SlotView v;
  } by_pace[] = {  // slowest first
      {"a burst of 4 KiB, 300 ms old: its pace counts over a second", body(300ms, 4096, 300ms)},
      {"5 KiB/s for a minute", body(60s, 5 * 5120, 5s)},
      {"16 KiB at once, 2 s old", body(2s, 16384 + 2 * 4096, 2s)},
      {"1 MB/s, just started", body(300ms, 300'000, 300ms)},
      {"1 MB/s for ten seconds", body(10s, 5'000'000, 5s)},
  };
  for (size_t i = 0; i + 1 < std::size(by_pace); ++i) {
    SCOPED_TRACE(std::string(by_pace[i].name) + " before " + by_pace[i + 1].name);
    auto a = OfferToGiveWay(by_pace[i].v, rules, now);
    auto b = OfferToGiveWay(by_pace[i + 1].v, rules, now);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rule, 5);
    EXPECT_EQ(b->rule, 5);
    EXPECT_LT(a->key, b->key);
  }
  // Just admitted, or with bytes being read right now: it cannot give way yet, but it still
  // ranks, so that a faster body is not chosen in its place.
  SlotView young = body(100ms, 4096, 100ms);
  SlotView reading = body(60s, 5 * 4096, 5s);
  reading.doing = SlotView::Doing::kBodyRead;
  for (const SlotView& v : {young, reading}) {
    auto offer = OfferToGiveWay(v, rules, now);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->busy);
    EXPECT_LT(offer->key, OfferToGiveWay(by_pace[3].v, rules, now)->key);
  }
  EXPECT_FALSE(OfferToGiveWay(by_pace[4].v, rules, now)->busy);
}

TEST(SlotRules, AWaitForRoomGivesWayByItsNetworksShareNeverByItsAge) {
  const SlotRules rules{200ms, 1s, 1024, 1s};
  const Clock::time_point now = Clock::time_point{} + 1h;
  // Waiting for room since `waited` ago, its network and address holding these many slots.
  auto waiter = [&](std::chrono::milliseconds waited, size_t net, size_t addr) {
    SlotView v;
    v.doing = SlotView::Doing::kRoomWait;
    v.admitted = now - 10s;
    v.since = now - waited;
    v.net_slots = net;
    v.addr_slots = addr;
    return v;
  };
  SlotView head;
  head.doing = SlotView::Doing::kHead;
  head.admitted = head.since = now - 1s;
  struct Case {
    const char* name;
    SlotView v;
  } in_turn[] = {  // the first gives way first
      {"a head, however young, before any wait for room", head},
      {"the network holding the most", waiter(9s, 400, 1)},
      {"then the address holding the most in an equal network", waiter(9s, 3, 2)},
      {"then the one that began waiting last", waiter(1s, 3, 1)},
      {"the one waiting longest goes last", waiter(30s, 3, 1)},
      {"one alone in its network", waiter(500ms, 1, 1)},
  };
  for (size_t i = 0; i + 1 < std::size(in_turn); ++i) {
    SCOPED_TRACE(std::string(in_turn[i].name) + " before " + in_turn[i + 1].name);
    auto a = OfferToGiveWay(in_turn[i].v, rules, now);
    auto b = OfferToGiveWay(in_turn[i + 1].v, rules, now);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rule, 2);
    EXPECT_EQ(b->rule, 2);
    EXPECT_TRUE(a->Before(*b));
    EXPECT_FALSE(b->Before(*a));
  }
  // One that came later, just admitted, is the choice before an older one and cannot give way
  // yet: nothing gives way in its place.
  SlotView young = waiter(50ms, 3, 1);
  young.admitted = now - 50ms;
  auto offer = OfferToGiveWay(young, rules, now);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->busy);
  EXPECT_TRUE(offer->Before(*OfferToGiveWay(in_turn[3].v, rules, now)));
}

TEST(SlotRules, NetworkOf) {
  struct Case {
    const char* addr;
    const char* network;
  } cases[] = {
      {"203.0.113.7", "203.0"},  {"203.0.200.1", "203.0"}, {"127.0.0.1", "127.0"},
      {"127.100.3.1", "127.100"}, {"2001:db8:1:2::1", "2001:0db8::/32"}, {"localhost", "localhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(NetworkOf(c.addr), c.network) << c.addr;
}

}  // namespace
}  // namespace zelk::httpx
