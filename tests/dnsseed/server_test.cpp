// Starting, refreshing, logging and stopping the seeder.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "dns_test_util.h"

namespace zelk::dnsseed {
namespace {

using namespace testing;

// ANCOUNT of the reply to an in-zone A query, or -1 without a reply.
int AnswerCount(UdpClient& client, uint16_t port, uint8_t* flags2 = nullptr) {
  // ID 42. Without a reply, or with one shorter than a header, the function returns -1, which
  // tells a missing reply apart from one with no answers.
  client.Send(port, AQuery(42, "seed.example.org"));
  auto reply = client.Recv();
  if (!reply || reply->size() < 12) return -1;
  if (flags2) *flags2 = (*reply)[2];
  return Get16(*reply, 6);
}

TEST(CheckTTL, Range) {
  for (int64_t ok : {0LL, 1LL, 60LL, 2147483647LL}) EXPECT_TRUE(CheckTTL(ok).has_value()) << ok;
  // 4294967296 + 60 is included because it would read as 60 if cut to 32 bits; it must still be
  // refused.
  for (int64_t bad : {-1LL, 2147483648LL, 4294967295LL, 4294967296LL + 60}) {
    auto st = CheckTTL(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().message(),
              "dnsseed: ttl " + std::to_string(bad) + " out of range (0 to 2147483647 seconds)");
  }
}

TEST(ServerStart, RefusesBadSettingsBeforeBinding) {
  Server ttl;
  Configure(ttl);
  // It fits the unsigned TTL field, so Run itself has to catch it. Run fails before binding, which
  // is why LocalPort stays 0.
  ttl.TTL = 2147483648u;
  EXPECT_EQ(ttl.Run().message(), "dnsseed: ttl 2147483648 out of range (0 to 2147483647 seconds)");
  EXPECT_EQ(ttl.LocalPort(), 0);

  Server neg;
  Configure(neg);
  neg.MaxAns = -1;
  EXPECT_EQ(neg.Run().message(), "dnsseed: max answers -1 out of range (0 to 65535)");

  struct Case {
    std::string listen;
    std::string error;
  };
  // no-such-host.invalid uses the reserved .invalid top-level domain, so its lookup fails.
  const Case cases[] = {
      {"127.0.0.1:99999", "address 99999: invalid port"},
      {"127.0.0.1:x", "address x: invalid port"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"nohostport", "address nohostport: missing port in address"},
      {"[::1]:53:1", "address [::1]:53:1: too many colons in address"},
      {"no-such-host.invalid:0", "lookup no-such-host.invalid: no such host"},
  };
  for (const Case& c : cases) {
    Server s;
    Configure(s);
    s.Listen = c.listen;
    EXPECT_EQ(s.Run().message(), c.error) << c.listen;
  }
}

TEST(ServerStart, PortInUse) {
  Server first;
  Configure(first);
  // The first server holds its port open, which is never served, so the second one's bind to that
  // port fails.
  ASSERT_TRUE(first.Open().has_value());
  Server second;
  Configure(second);
  second.Listen = "127.0.0.1:" + std::to_string(first.LocalPort());
  EXPECT_EQ(second.Run().message(), "listen udp " + second.Listen + ": bind: address already in use");
}

TEST(ServerStart, DefaultsAndLog) {
  Server s;
  Configure(s);
  s.Domain = "Seed.Example.ORG.";
  ::testing::internal::CaptureStderr();
  // Open lowercases Domain and drops its final dot, fills in TTL 60 and MaxAns 12, and binds. The
  // logged address is Listen as configured, not the port that was bound.
  auto st = s.Open();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(s.Domain, "seed.example.org");
  EXPECT_EQ(s.TTL, 60u);
  EXPECT_EQ(s.MaxAns, 12);
  EXPECT_NE(s.LocalPort(), 0);
  // "YYYY/MM/DD HH:MM:SS " then the line.
  ASSERT_GT(log.size(), 20u);
  EXPECT_EQ(log.substr(20), "[dnsseed] serving \"seed.example.org\" on 127.0.0.1:0 (ttl=60s)\n");
}

TEST(ServerStart, VerboseLogsTheRefreshCount) {
  FakeSource source;
  source.Set({"203.0.113.5:1", "192.168.1.7", "127.0.0.1:1"});
  for (bool verbose : {true, false}) {
    Server s;
    Configure(s, source.Fn());
    s.Verbose = verbose;
    s.MaxAns = 12;  // not opened, so no defaults applied
    ::testing::internal::CaptureStderr();
    // Called directly, without Open, refresh runs on this thread. Of the three entries only the
    // loopback one is dropped, which leaves 2.
    s.refresh();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.answers().size(), 2u);
    if (verbose) {
      ASSERT_GT(log.size(), 20u);
      EXPECT_EQ(log.substr(20), "[dnsseed] 2 peer A records available\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(ServerRefresh, AtOnceThenReplacesTheList) {
  FakeSource source;
  source.Set({"10.0.0.1:8338", "10.0.0.2:8338"});
  Server s;
  Configure(s, source.Fn());
  Running run(s);
  UdpClient client;
  ASSERT_TRUE(WaitForAnswers(s, 2));
  EXPECT_EQ(AnswerCount(client, run.port()), 2);
  // At least one call, since the refresh thread may already have run more than once.
  EXPECT_GE(source.calls(), 1);

  source.Set({"10.0.0.3", "10.0.0.4", "10.0.0.5"});
  // The list is replaced by the time refresh returns, as the check on the next line shows.
  s.refresh();
  EXPECT_EQ(s.answers(), (std::vector<IPv4>{{10, 0, 0, 3}, {10, 0, 0, 4}, {10, 0, 0, 5}}));
  EXPECT_EQ(AnswerCount(client, run.port()), 3);

  // An empty result replaces the list too.
  source.Set({"127.0.0.1:8338", "[::1]:8338"});
  // Both entries are filtered out, and the resulting empty list replaces the old three addresses;
  // they are not kept.
  s.refresh();
  EXPECT_EQ(AnswerCount(client, run.port()), 0);
}

TEST(ServerRefresh, NoSourceMeansNoAnswers) {
  Server s;
  Configure(s);
  Running run(s);
  s.refresh();
  UdpClient client;
  uint8_t flags2 = 0;
  // With no Source the list stays empty, but in-zone queries still get an authoritative reply
  // (0x85) with zero records.
  EXPECT_EQ(AnswerCount(client, run.port(), &flags2), 0);
  EXPECT_EQ(flags2, 0x85);
}

// Queries are answered, without addresses, while the first refresh is still waiting on its
// source: the source is not called under the lock that replies take.
TEST(ServerRefresh, SlowSourceDoesNotHoldUpReplies) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  Server s;
  Configure(s, [&] {
    entered = true;
    released.wait();
    return std::vector<std::string>{"10.0.0.9:1"};
  });
  {
    Running run(s);
    UdpClient client;
    while (!entered) std::this_thread::yield();
    uint8_t flags2 = 0;
    // A reply arrives within Recv's timeout while refresh is still blocked in the source.
    EXPECT_EQ(AnswerCount(client, run.port(), &flags2), 0);
    EXPECT_EQ(flags2, 0x85);
    release.set_value();
    ASSERT_TRUE(WaitForAnswers(s, 1));
    EXPECT_EQ(AnswerCount(client, run.port()), 1);
  }
}

TEST(ServerRefresh, ThrowingSourceKeepsServing) {
  std::atomic<int> calls{0};
  Server s;
  Configure(s, [&]() -> std::vector<std::string> {
    ++calls;
    // Every call throws. Once at least one call has run, replies must still come, and Running's
    // destructor must still see kClosed.
    throw std::runtime_error("source broke");
  });
  Running run(s);
  while (calls == 0) std::this_thread::yield();
  UdpClient client;
  EXPECT_EQ(AnswerCount(client, run.port()), 0);
}

TEST(ServerStop, ClosesTheSocketAndEndsTheRefreshThread) {
  FakeSource source;
  source.Set({"10.0.0.1"});
  Server s;
  Configure(s, source.Fn());
  ASSERT_TRUE(s.Open().has_value());
  uint16_t port = s.LocalPort();
  auto done = std::async(std::launch::async, [&] { return s.Serve(); });
  ASSERT_TRUE(WaitForAnswers(s, 1));
  // Stop ends both Serve and the refresh thread. Binding the same port afterwards shows that the
  // socket was closed.
  s.Stop();
  base::Error err = done.get();
  EXPECT_TRUE(err.Is(base::ErrorCode::kClosed));
  EXPECT_EQ(err.message(), "dnsseed: server stopped");

  // The port is free again.
  Server again;
  Configure(again);
  again.Listen = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(again.Open().has_value());
}

TEST(ServerStop, StopBeforeServe) {
  Server s;
  Configure(s);
  // The Stop is remembered. The first Serve returns kClosed without serving and leaves the server
  // closed, so a second Serve reports that it is not open.
  s.Stop();
  ASSERT_TRUE(s.Open().has_value());
  EXPECT_TRUE(s.Serve().Is(base::ErrorCode::kClosed));
  EXPECT_EQ(s.Serve().message(), "dnsseed: server not open");
}

TEST(ServerListen, EveryAddressIncludesLoopback) {
  Server s;
  Configure(s);
  s.Listen = ":0";
  Running run(s);
  UdpClient client;
  EXPECT_EQ(AnswerCount(client, run.port()), 0);
}

}  // namespace
}  // namespace zelk::dnsseed
