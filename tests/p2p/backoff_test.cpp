// When failing addresses are dialled again, and the order of a dial pass.
#include "p2p/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace zelk::p2p {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const auto kT0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);

TEST(BackoffTest, FailuresDoubleTheWaitUpToTheirCap) {
  DialBackoff backoff({"seed:1"}, BackoffLimits{});
  struct Case {
    const char* addr;
    std::vector<seconds> waits;  // after the 1st, 2nd, ... failure in a row
  };
  const Case cases[] = {
      {"peer:1", {seconds(10), seconds(20), seconds(40), seconds(80), seconds(160), seconds(320),
                  seconds(640), seconds(1280), seconds(2560), seconds(3600), seconds(3600)}},
      {"seed:1", {seconds(10), seconds(20), seconds(40), seconds(60), seconds(60)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto now = kT0;
    for (seconds wait : c.waits) {
      backoff.Failed(c.addr, now);
      EXPECT_EQ(backoff.DueAt(c.addr) - now, wait);
      now += wait;
    }
    // One that worked is due at once, and starts again from the first wait.
    backoff.Worked(c.addr);
    EXPECT_LE(backoff.DueAt(c.addr), now);
    backoff.Failed(c.addr, now);
    EXPECT_EQ(backoff.DueAt(c.addr) - now, seconds(10));
  }
  // Many failures do not overflow the wait.
  for (int i = 0; i < 200; ++i) backoff.Failed("peer:2", kT0);
  EXPECT_EQ(backoff.DueAt("peer:2") - kT0, seconds(3600));
}

TEST(BackoffTest, PassOrder) {
  DialBackoff backoff({"seed:1"}, BackoffLimits{});
  std::minstd_rand rng(7);
  std::vector<std::string> rest;
  for (int i = 0; i < 50; ++i) rest.push_back("junk" + std::to_string(i) + ":1");
  rest.push_back("seed:1");
  rest.push_back("proven:1");
  // Preferred addresses first, in their order and once each; the rest after them.
  auto plan = backoff.Plan({"seed:1", "proven:1", "seed:1"}, rest, kT0, rng);
  ASSERT_EQ(plan.size(), 52u);
  EXPECT_EQ(plan[0], "seed:1");
  EXPECT_EQ(plan[1], "proven:1");

  // Addresses backing off are left out until due; the seed is due again within a minute.
  for (const std::string& addr : plan) backoff.Failed(addr, kT0);
  backoff.Failed("junk0:1", kT0 + seconds(10));  // a second failure: 20 s from then
  EXPECT_TRUE(backoff.Plan({"seed:1"}, rest, kT0 + seconds(9), rng).empty());
  auto later = backoff.Plan({"seed:1"}, rest, kT0 + seconds(10), rng);
  EXPECT_EQ(later.size(), 51u);  // all but junk0
  EXPECT_EQ(later[0], "seed:1");
  for (int i = 0; i < 5; ++i) backoff.Failed("seed:1", kT0);
  EXPECT_EQ(backoff.Plan({"seed:1"}, {}, kT0 + minutes(1), rng),
            std::vector<std::string>{"seed:1"});

  // State is kept only for addresses still on offer: a dropped one starts afresh.
  backoff.Plan({}, {"other:1"}, kT0, rng);
  EXPECT_LE(backoff.DueAt("junk1:1"), kT0);
}

}  // namespace
}  // namespace zelk::p2p
