// How the miner's loop paces itself after candidates that came to nothing: growing waits,
// and one log line per reason and interval instead of a line per attempt.
#include <gtest/gtest.h>

#include <chrono>

#include "node/miner.h"

namespace zelk::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(RetryPacer, WaitsDoubleUpToTheMaximumAndStartOverAfterABlock) {
  RetryPacer pacer;
  const steady_clock::time_point t{};
  const long want[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
  for (long ms : want) EXPECT_EQ(pacer.Failed("sync: i/o error", t).wait, milliseconds(ms));
  pacer.Succeeded();
  EXPECT_EQ(pacer.Failed("sync: i/o error", t).wait, milliseconds(500));
}

TEST(RetryPacer, ARepeatedReasonIsLoggedOncePerInterval) {
  RetryPacer pacer;
  struct Case {
    int at_seconds;
    const char* reason;
    bool log;
    uint64_t repeats;
  } cases[] = {
      {0, "a", true, 0},  {1, "a", false, 0},  {59, "a", false, 0},
      {60, "a", true, 2},  // the interval has passed: logged with the count of those not logged
      {61, "b", true, 0},  // another reason is logged at once
      {62, "a", true, 0},  {63, "a", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_seconds);
    const RetryPacer::Step step = pacer.Failed(c.reason, steady_clock::time_point{} + seconds(c.at_seconds));
    EXPECT_EQ(step.log, c.log);
    EXPECT_EQ(step.repeats, c.repeats);
  }
}

}  // namespace
}  // namespace zelk::node
