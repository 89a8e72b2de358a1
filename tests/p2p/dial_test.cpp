// Dialling a host name: the lookup counts against the dial's timeout, and a lookup that
// outlives its dial ends on its own thread.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/conn.h"

namespace zelk::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A name service that answers 127.0.0.1 for every name, once released (or after 20 s).
std::mutex g_mu;
std::condition_variable g_cv;
bool g_released = false;
std::atomic<int> g_lookups{0};

int HeldLookup(const char*, const char* port, const addrinfo* hints, addrinfo** res) {
  ++g_lookups;
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait_for(lock, seconds(20), [] { return g_released; });
  }
  return ::getaddrinfo("127.0.0.1", port, hints, res);
}

int QuickLookup(const char*, const char* port, const addrinfo* hints, addrinfo** res) {
  ++g_lookups;
  return ::getaddrinfo("127.0.0.1", port, hints, res);
}

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    listen_fd_ = l->fd;
    port_ = l->bound.substr(l->bound.rfind(':') + 1);
    Hold(true);
    g_lookups = 0;
  }
  void TearDown() override {
    Hold(false);
    // Every abandoned lookup ends and frees its answer; ASan checks it touches nothing freed.
    auto deadline = steady_clock::now() + seconds(30);
    while (LookupsInFlight() > 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(LookupsInFlight(), 0);
    SetLookupForTest(nullptr);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  static void Hold(bool held) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_released = !held;
    }
    g_cv.notify_all();
  }

  int listen_fd_ = -1;
  std::string port_;
};

TEST_F(DialTest, SlowLookupEndsTheDialAtItsDeadline) {
  SetLookupForTest(&HeldLookup);
  const std::string addr = "slow.test:" + port_;
  const auto begin = steady_clock::now();
  auto fd = Dial(addr, milliseconds(300));
  const auto took = steady_clock::now() - begin;
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "dial tcp " + addr + ": lookup slow.test: i/o timeout");
  EXPECT_TRUE(fd.error().Is(base::ErrorCode::kTimeout));
  // The lookup itself holds out for 20 s.
  EXPECT_LT(took, seconds(10));
}

TEST_F(DialTest, NamesAreLookedUpAndLiteralAddressesAreNot) {
  SetLookupForTest(&QuickLookup);
  auto named = Dial("fast.test:" + port_, seconds(5));
  ASSERT_TRUE(named) << named.error().message();
  ::close(*named);
  EXPECT_EQ(g_lookups.load(), 1);

  SetLookupForTest(&HeldLookup);  // would hold a literal address for 20 s
  auto literal = Dial("127.0.0.1:" + port_, seconds(5));
  ASSERT_TRUE(literal) << literal.error().message();
  ::close(*literal);
  EXPECT_EQ(g_lookups.load(), 1);
}

TEST_F(DialTest, AbandonedLookupsAreBounded) {
  SetLookupForTest(&HeldLookup);
  int timed_out = 0;
  for (int i = 0; i < 16; ++i) {
    auto fd = Dial("slow" + std::to_string(i) + ".test:" + port_, milliseconds(20));
    timed_out += !fd && fd.error().Is(base::ErrorCode::kTimeout);
  }
  EXPECT_EQ(timed_out, 16);
  EXPECT_EQ(LookupsInFlight(), 16);
  auto refused = Dial("one-more.test:" + port_, seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp one-more.test:" + port_ + ": lookup one-more.test: too many lookups in progress");
  EXPECT_EQ(LookupsInFlight(), 16);
}

}  // namespace
}  // namespace zelk::p2p
