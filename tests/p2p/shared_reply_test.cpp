// A body every asker shares: rebuilt only when its content changed and at most once per
// interval, never waited for while an older build can serve, and never built into the last
// quarter of the send budget while an older build can serve.
#include "p2p/shared_reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace zelk::p2p {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  SendBudget budget{1 << 20};
  std::atomic<int> made{0};
  std::string why;

  Frame Ask(SharedReply& reply, uint64_t version, std::chrono::milliseconds wait = 10s) {
    why.clear();
    return reply.Get(version, Clock::now() + wait, [] { return false; },
                     [&] { return "body-" + std::to_string(made++); }, budget, &why);
  }
};

TEST(SharedReplyTest, UnchangedContentIsNeverRebuilt) {
  Fixture f;
  SharedReply reply(0ms);
  Frame first = f.Ask(reply, 7);
  ASSERT_TRUE(first);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(f.Ask(reply, 7), first);
  EXPECT_EQ(reply.builds(), 1u);
  // A change is built at once when the interval allows.
  Frame second = f.Ask(reply, 8);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "body-1");
}

// Content that changes on every ask is built at most once per interval.
TEST(SharedReplyTest, ChangingContentIsRebuiltAtMostOncePerInterval) {
  Fixture f;
  SharedReply reply(200ms);
  const auto start = Clock::now();
  uint64_t version = 0;
  // At least a second and a hundred asks, however slowly a loaded host wakes the asker.
  while (Clock::now() - start < 1s || version < 100) {
    ASSERT_TRUE(f.Ask(reply, ++version));
    std::this_thread::sleep_for(1ms);
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(version, 100u);  // the askers did ask often
  EXPECT_LE(reply.builds(), static_cast<uint64_t>(elapsed / 200ms) + 1);
  EXPECT_GE(reply.builds(), 2u);  // and the content was rebuilt after its interval
}

// While a rebuild runs, askers get the last build at once; only a first asker waits.
TEST(SharedReplyTest, AskersDuringABuildGetTheLastBuild) {
  Fixture f;
  SharedReply reply(0ms);
  Frame old = f.Ask(reply, 1);
  std::promise<void> started;
  std::promise<void> release;
  auto slow = std::async(std::launch::async, [&] {
    std::string why;
    return reply.Get(2, Clock::now() + 30s, [] { return false; }, [&] {
      started.set_value();
      release.get_future().wait();
      return std::string("new");
    }, f.budget, &why);
  });
  started.get_future().wait();
  EXPECT_EQ(f.Ask(reply, 3), old);
  release.set_value();
  ASSERT_TRUE(slow.get());
  EXPECT_EQ(*f.Ask(reply, 2), "new");
}

TEST(SharedReplyTest, RoomInTheBudget) {
  Fixture f;
  f.budget = SendBudget(1000);
  Frame held = f.budget.Charge(std::string(998, 'x'));  // another link's frame
  {
    // Nothing built yet: the asker waits for room until its deadline, then gets nothing and
    // is told why.
    SharedReply reply(0ms);
    EXPECT_FALSE(f.Ask(reply, 1, 100ms));
    EXPECT_NE(f.why.find("no room for its 6 bytes in the send budget"), std::string::npos) << f.why;
  }
  held.reset();
  SharedReply reply(0ms);
  Frame first = f.Ask(reply, 1);
  ASSERT_TRUE(first);
  // A rebuild that would leave less than a quarter of the budget free serves the last build.
  held = f.budget.Charge(std::string(740, 'x'));
  EXPECT_EQ(f.Ask(reply, 2), first);
  held = f.budget.Charge(std::string(700, 'x'));
  Frame next = f.Ask(reply, 3);
  ASSERT_TRUE(next);
  EXPECT_NE(next, first);
}

}  // namespace
}  // namespace zelk::p2p
