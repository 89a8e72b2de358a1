#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "cli/signals.h"

namespace zelk::cli {
namespace {

using namespace std::chrono_literals;

// Waits on another thread; if the wait does not end in time, a further signal frees the
// thread so the test can fail instead of hanging.
class Waiter {
 public:
  Waiter() : done_(std::async(std::launch::async, [] { WaitForSignal(); })) {}
  bool ReturnsWithin(std::chrono::milliseconds d) {
    return done_.wait_for(d) == std::future_status::ready;
  }
  ~Waiter() {
    while (!ReturnsWithin(10ms)) raise(SIGTERM);
  }

 private:
  std::future<void> done_;
};

TEST(WaitForSignal, ReturnsOnSigtermOrSigint) {
  CatchShutdownSignals();
  raise(SIGTERM);  // queued before anyone waits: not lost
  WaitForSignal();

  Waiter w;
  kill(getpid(), SIGINT);
  EXPECT_TRUE(w.ReturnsWithin(10s));
}

TEST(WaitForSignal, FurtherSignalsAreAbsorbedInOneSlot) {
  CatchShutdownSignals();
  raise(SIGINT);
  raise(SIGTERM);
  raise(SIGINT);  // the process survives; the slot holds only one
  WaitForSignal();

  Waiter w;
  EXPECT_FALSE(w.ReturnsWithin(50ms));  // nothing left over from the burst
  raise(SIGTERM);
  EXPECT_TRUE(w.ReturnsWithin(10s));
}

}  // namespace
}  // namespace zelk::cli
