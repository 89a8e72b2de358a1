// Large replies built once and written to every client from the same bytes.
#include "httpx/shared_replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpx/json_reply.h"
#include "httpx/router.h"
#include "test_client.h"

namespace zelk::httpx {
namespace {

using testing::Get;
using testing::RawConn;
using testing::TestServer;

// The same JSON as a plain reply and as a shared one, with some headers of the handler's.
Handler Twins(SharedReplies& replies, int repeat) {
  auto rt = std::make_shared<Router>();
  auto fill = [repeat](base::JsonWriter& j) {
    j.BeginArray();
    for (int i = 0; i < repeat; ++i) j.String("x");
    j.EndArray();
  };
  rt->Handle("/plain", [fill](ResponseWriter& w, Request&) {
    w.header().Set("Cache-Control", "no-store");
    base::JsonWriter j;
    fill(j);
    WriteJSON(w, 200, j);
  });
  rt->Handle("/shared", [fill, &replies](ResponseWriter& w, Request&) {
    w.header().Set("Cache-Control", "no-store");
    WriteSharedJSON(w, replies, "k", fill);
  });
  return [rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); };
}

TEST(SharedReply, GoesOutByteForByteAsAPlainOne) {
  for (int repeat : {1, 100'000}) {  // one piece and far more than the output buffer
    SharedReplies replies;
    TestServer srv(Twins(replies, repeat));
    ASSERT_TRUE(srv.ok());
    for (const char* method : {"GET", "HEAD"}) {
      bool head = std::string(method) == "HEAD";
      RawConn plain(srv.port()), shared(srv.port());
      // Twice on one connection: the shared body leaves the connection ready for the next.
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(plain.Send(Get("/plain", "", method)));
        ASSERT_TRUE(shared.Send(Get("/shared", "", method)));
        auto a = plain.ReadReply(head, 20'000);
        auto b = shared.ReadReply(head, 20'000);
        ASSERT_TRUE(a && b) << method << " " << repeat;
        EXPECT_EQ(a->head, b->head) << method << " " << repeat;
        EXPECT_EQ(a->body, b->body) << method << " " << repeat;
        EXPECT_EQ(b->status, 200);
        if (!head) {
          EXPECT_EQ(b->body.size(), 4 * static_cast<size_t>(repeat) + 2);
        }
      }
    }
  }
}

TEST(SharedReplies, BuildsOnceForManyAskingAtOnce) {
  SharedReplies replies;
  std::atomic<int> builds{0};
  std::vector<SharedReplies::Body> got(8);
  std::vector<std::thread> askers;
  for (auto& out : got) {
    askers.emplace_back([&] {
      out = replies.Get("block", [&] {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string(1000, 'b');
      });
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& b : got) EXPECT_EQ(b.get(), got[0].get());
}

TEST(SharedReplies, KeepsRecentOnesUpToTheLimit) {
  SharedReplies replies(/*keep_bytes=*/3000);
  int builds = 0;
  auto get = [&](const std::string& key) {
    return *replies.Get(key, [&] {
      ++builds;
      return std::string(1000, key[0]);
    });
  };
  EXPECT_EQ(get("a"), std::string(1000, 'a'));
  get("b");
  get("a");  // kept
  EXPECT_EQ(builds, 2);
  get("c");  // over 3000 bytes with their keeping: the least recent, "b", goes
  get("a");
  EXPECT_EQ(builds, 3);
  get("b");
  EXPECT_EQ(builds, 4);
}

// Keeping a reply costs more than its bytes; a crawl of many tiny ones stays bounded too.
TEST(SharedReplies, ManySmallOnesCountWhatKeepingThemCosts) {
  SharedReplies replies(/*keep_bytes=*/3000);
  int builds = 0;
  auto get = [&](int i) {
    replies.Get("k" + std::to_string(i), [&] {
      ++builds;
      return std::string("x");
    });
  };
  for (int i = 0; i < 100; ++i) get(i);
  get(0);
  EXPECT_EQ(builds, 101);
  get(99);  // the newest is still kept
  EXPECT_EQ(builds, 101);
}

// A build takes its expected size from the budget before it starts, and gives it back once
// its reply is built (the reply then counts while it is written).
TEST(SharedReplies, ABuildWaitsForRoomForItsSizeBeforeItStarts) {
  constexpr size_t kBig = size_t{600} << 10;
  ReplyBudget budget(size_t{1} << 20, std::chrono::seconds(3));
  SharedReplies replies(size_t{64} << 20, budget);
  ASSERT_TRUE(budget.Acquire(kBig, ReplyBudget::Clock::now()));  // a reply being written
  std::atomic<bool> started{false};
  std::atomic<size_t> held_while_building{0};
  std::thread asker([&] {
    auto body = replies.Get("big", kBig, [&] {
      started = true;
      held_while_building = budget.held();
      return std::string(kBig, 'b');
    });
    EXPECT_EQ(body->size(), kBig);
  });
  // Room for a byte, not for the build: it does not start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started);
  budget.Release(kBig);
  asker.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(held_while_building.load(), kBig);
  EXPECT_EQ(budget.held(), 0u);
  // A kept reply takes no room again.
  ASSERT_TRUE(budget.Acquire(kBig, ReplyBudget::Clock::now()));
  EXPECT_EQ(replies.Get("big", kBig, [] { return std::string(); })->size(), kBig);
  EXPECT_EQ(budget.held(), kBig);
  EXPECT_EQ(replies.builds(), 1u);
}

// A reply that found no room to be built is not sent at all: its connection closes unanswered,
// and the server goes on answering others.
TEST(SharedReply, WithoutRoomToBuildItTheConnectionClosesUnanswered) {
  auto rt = std::make_shared<Router>();
  rt->Handle("/none", [](ResponseWriter& w, Request&) { WriteSharedBody(w, nullptr); });
  rt->Handle("/ok", [](ResponseWriter& w, Request&) { WriteSharedBody(w, std::make_shared<const std::string>("1\n")); });
  TestServer srv([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); });
  ASSERT_TRUE(srv.ok());
  RawConn none(srv.port());
  ASSERT_TRUE(none.Send(Get("/none")));
  EXPECT_TRUE(none.ClosedByPeer(20'000));
  RawConn ok(srv.port());
  ASSERT_TRUE(ok.Send(Get("/ok")));
  auto r = ok.ReadReply(false, 20'000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "1\n");
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace zelk::httpx
