#include "httpx/late_body.h"

#include <gtest/gtest.h>

namespace zelk::httpx {
namespace {

using namespace std::chrono_literals;

// A body is late only when its rest cannot come at its pace within the time left: just in time
// is in time, an unmeasured or finished body never is, and no time left with bytes to come is.
TEST(LateBody, LateOnlyWhenItsRestCannotComeInTimeAtItsPace) {
  struct Case {
    uint64_t left;
    double rate;
    std::chrono::duration<double> time_left;
    bool late;
  } cases[] = {
      {1'000'000, 10'000, 100s, false},  // exactly in time
      {1'000'001, 10'000, 100s, true},
      {3'000'000, 2048, 60s, true},      // a burst, then a crawl
      {10'000'000, 262'144, 39s, false},  // an upload on pace
      {1'000'000, -1, 1s, false},        // not yet measured
      {0, 0, 0s, false},                 // all there
      {1, 1e9, 0s, true},                // no time left
      {1, 0, 100s, true},                // stalled
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LateBody::Late(c.left, c.rate, c.time_left), c.late)
        << c.left << " bytes at " << c.rate << " B/s in " << c.time_left.count() << " s";
  }
}

}  // namespace
}  // namespace zelk::httpx
