// The bound on reply bytes held for clients: large replies wait for room, and replies nobody
// reads give way to them.
#include "httpx/reply_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "httpx/router.h"
#include "httpx/shared_replies.h"
#include "test_client.h"

namespace zelk::httpx {
namespace {

using testing::Get;
using testing::RawConn;
using testing::TestServer;
using testing::WaitUntil;
using namespace std::chrono_literals;
using Clock = ReplyBudget::Clock;

TEST(ReplyBudget, WaitsForRoomAndLetsALargeReplyPassAlone) {
  ReplyBudget b(100, 1h);
  EXPECT_TRUE(b.Acquire(150, Clock::now()));  // alone it may pass the limit
  EXPECT_FALSE(b.Acquire(10, Clock::now() + 50ms));
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = b.Acquire(60, Clock::now() + 30s); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  b.Release(150);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(b.held(), 60u);
  EXPECT_TRUE(b.Acquire(40, Clock::now()));
  EXPECT_FALSE(b.Acquire(1, Clock::now() + 20ms));
}

// A small reply asked for later never takes room before a large one that waits already.
TEST(ReplyBudget, RoomGoesToThoseWaitingInTheOrderTheyBegan) {
  ReplyBudget b(100, 1h);
  ASSERT_TRUE(b.Acquire(100, Clock::now()));
  std::atomic<bool> got_large{false}, got_small{false};
  // Each begins waiting before the next one asks, however slowly its thread starts.
  auto waiting = [&](size_t n) {
    for (int i = 0; i < 3000 && b.waiting() < n; ++i) std::this_thread::sleep_for(10ms);
    return b.waiting() == n;
  };
  std::thread large([&] { got_large = b.Acquire(80, Clock::now() + 30s); });
  EXPECT_TRUE(waiting(1));
  std::thread small([&] { got_small = b.Acquire(10, Clock::now() + 30s); });
  EXPECT_TRUE(waiting(2));
  b.Release(30);  // room for the small one only
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got_small);
  EXPECT_FALSE(got_large);
  b.Release(50);  // room for the large one, and then none for the small one
  large.join();
  EXPECT_TRUE(got_large);
  EXPECT_FALSE(got_small);
  b.Release(10);
  small.join();
  EXPECT_TRUE(got_small);
  EXPECT_EQ(b.held(), 100u);
  // One that finds room with nobody waiting takes it at once.
  b.Release(10);
  EXPECT_TRUE(b.Acquire(10, Clock::now()));
}

TEST(ReplyBudget, ASharedReplyCountsOnceWhileAnyoneWritesIt) {
  ReplyBudget b(100, 1h);
  std::string body(30, 'x');
  b.StartShared(&body);
  b.StartShared(&body);
  EXPECT_EQ(b.held(), 30u);
  b.EndShared(&body);
  EXPECT_EQ(b.held(), 30u);
  b.EndShared(&body);
  EXPECT_EQ(b.held(), 0u);
}

// Clients that ask for a reply larger than the socket buffers hold and never read fill the
// budget; a reply that then waits for room gets it once they have stalled a while.
TEST(ReplyBudget, StalledRepliesGiveWayToOneWaitingForRoom) {
  constexpr size_t kBig = 32 << 20;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "ordinary");
    ReplyBudget budget(kBig, 300ms);
    auto replies = std::make_shared<SharedReplies>(size_t{64} << 20, budget);
    auto rt = std::make_shared<Router>();
    rt->Handle("/big/{k}", [&, replies](ResponseWriter& w, Request& r) {
      auto build = [] { return std::string(kBig, 'b'); };
      if (shared) return w.WriteShared(replies->Get(r.PathValue("k"), build));
      w.Write(build());
    });
    ServerOptions o;
    o.reply_budget = &budget;
    TestServer s([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); }, o);
    ASSERT_TRUE(s.ok());

    RawConn stalled(s.port(), "127.0.0.2");
    ASSERT_TRUE(stalled.Send(Get("/big/a")));
    ASSERT_TRUE(WaitUntil([&] { return budget.held() == kBig; }));
    RawConn reader(s.port(), "127.0.0.3");
    ASSERT_TRUE(reader.Send(Get("/big/b")));
    auto r = reader.ReadReply(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), kBig);
    EXPECT_FALSE(stalled.ReadReply(false, 30000));  // cut short
  }
}

}  // namespace
}  // namespace zelk::httpx
