// Cheap ways to hold a slot and what keeps them from locking a newcomer out: kept-alive
// connections that trickle their next head, bodies that front-load and then crawl or that
// keep a pace for ever; and the honest clients that must not pay for it: a request being
// handled, a body at a good pace, a client taking a large reply steadily.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpx/json_reply.h"
#include "httpx/reply_budget.h"
#include "httpx/shared_replies.h"
#include "httpx/router.h"
#include "test_client.h"

namespace zelk::httpx {
namespace {

using testing::Get;
using testing::Post;
using testing::RawConn;
using testing::TestServer;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr size_t kBig = size_t{24} << 20;

// "/echo" counts its callers in `reading` and answers with the whole body; "/wait" counts them
// too and answers once `release` is set; "/big" answers kBig bytes.
struct Routes {
  std::atomic<int> reading{0};
  std::atomic<bool> release{false};

  Handler Make() {
    auto rt = std::make_shared<Router>();
    rt->Handle("/status", [](ResponseWriter& w, Request&) { w.Write("ok"); });
    rt->Handle("/echo", [this](ResponseWriter& w, Request& r) {
      ++reading;
      std::string body;
      auto st = r.ReadAll(body);
      w.Write(st ? body : "error: " + st.error().message());
    });
    rt->Handle("/wait", [this](ResponseWriter& w, Request&) {
      ++reading;
      while (!release) std::this_thread::sleep_for(5ms);
      w.Write("done");
    });
    rt->Handle("/big", [](ResponseWriter& w, Request&) { w.Write(std::string(kBig, 'b')); });
    return [rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); };
  }
};

std::string Addr(int i) { return "127.0.0." + std::to_string(i); }

// Serves a newcomer from an address of its own: true when it gets its reply.
bool NewcomerServed(uint16_t port) {
  RawConn fresh(port, "127.0.0.200");
  if (!fresh.Send(Get("/status"))) return false;
  auto r = fresh.ReadReply(false, 30000);
  return r && r->body == "ok";
}

TEST(HeldHeads, KeptAliveConnectionsReadingAHeadMakeRoom) {
  ServerOptions o;
  o.max_connections = 8;
  o.admission_grace = 100ms;
  o.read_header_timeout = 60s;  // the heads here are cut by the cap, not by their deadline
  Routes routes;
  TestServer s(routes.Make(), o);
  ASSERT_TRUE(s.ok());
  // One request being handled, and seven kept-alive connections that each got a reply and
  // sent the first byte of their next request with the one before.
  RawConn handled(s.port(), "127.0.0.9");
  ASSERT_TRUE(handled.Send(Get("/wait")));
  ASSERT_TRUE(WaitUntil(routes.reading, 1));
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 7; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port(), Addr(10 + i).c_str()));
    ASSERT_TRUE(held.back()->Send(Get("/status") + "G")) << i;
    ASSERT_TRUE(held.back()->ReadReply(false, 30000)) << i;
  }
  // Another byte now and then, so each has a head in progress.
  ASSERT_TRUE(held[0]->Send("E"));
  std::this_thread::sleep_for(300ms);

  EXPECT_TRUE(NewcomerServed(s.port()));
  EXPECT_TRUE(held[0]->ClosedByPeer(30000));  // waiting for its head longest
  for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->ClosedByPeer(50)) << i;
  // The request being handled kept its slot.
  routes.release = true;
  auto r = handled.ReadReply(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
}

TEST(HeldHeads, ALaterHeadMustBeWholeWithinTheHeadDeadline) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  Routes routes;
  TestServer s(routes.Make(), o);
  ASSERT_TRUE(s.ok());
  // The next head's first byte comes with the request before it, or after the reply.
  for (bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "after the reply");
    RawConn c(s.port());
    ASSERT_TRUE(c.Send(Get("/status") + (pipelined ? "G" : "")));
    ASSERT_TRUE(c.ReadReply(false, 30000));
    const std::string rest = Get("/status", "X-Slow: " + std::string(200, 's') + "\r\n");
    bool cut = false;
    for (size_t i = pipelined ? 1 : 0; i < rest.size() && !cut; ++i) {
      cut = !c.Send(rest.substr(i, 1)) || c.ClosedByPeer(20);
    }
    // Cut before the head was whole: refused or closed, never answered.
    auto r = cut ? std::nullopt : c.ReadReply(false, 30000);
    EXPECT_TRUE(cut || !r || r->status == 400);
  }
}

// A POST head announcing `total` bytes, `burst` of them at once, then `step` bytes every
// 100 ms until the body is sent or the server answers; the reply.
std::optional<testing::Reply> SendPaced(uint16_t port, size_t total, size_t burst, size_t step,
                                        std::chrono::milliseconds pause_after_burst = 0ms) {
  RawConn c(port);
  const std::string req = Post("/echo", std::string(total, 'x'));
  const size_t head = req.size() - total;
  if (!c.Send(req.substr(0, head + burst))) return std::nullopt;
  std::this_thread::sleep_for(pause_after_burst);
  for (size_t sent = burst; sent < total;) {
    std::this_thread::sleep_for(100ms);
    size_t n = std::min(step, total - sent);
    if (c.Readable() || !c.Send(req.substr(head + sent, n))) break;
    sent += n;
  }
  return c.ReadReply(false, 30000);
}

TEST(BodyPace, TheRateCountsOverTheRecentWindow) {
  ServerOptions o;
  o.body_rate_grace = 2s;
  o.body_rate_window = 2s;
  o.min_body_rate = 1024;
  Routes routes;
  TestServer s(routes.Make(), o);
  ASSERT_TRUE(s.ok());
  struct Case {
    const char* name;
    size_t total, burst, step;
    std::chrono::milliseconds pause;
    int status;
  } cases[] = {
      // 16 KiB at once, then 300 B/s: on average above the rate for 20 s, which is longer
      // than the rest takes; over the window far below it.
      {"front-loaded, then crawling", 16384 + 3000, 16384, 30, 0ms, 408},
      {"1 MiB at a good pace", 1 << 20, 0, 32768, 0ms, 200},
      {"a burst, a pause within the window, the rest", 200'000, 100'000, 100'000, 500ms, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SendPaced(s.port(), c.total, c.burst, c.step, c.pause);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body.size(), c.total);
    }
  }
}

TEST(BodyPace, AtTheCapTheSlowestBodyMakesRoomNeverAFastOne) {
  ServerOptions o;
  o.max_connections = 4;
  o.admission_grace = 100ms;
  Routes routes;
  TestServer s(routes.Make(), o);
  ASSERT_TRUE(s.ok());
  // The oldest body moves at about 320 KiB/s; three younger ones, 4 KiB at once and then
  // 2 KiB/s, keep above the least rate throughout.
  const std::string req = Post("/echo", std::string(1 << 20, 'x'));
  const size_t head = req.size() - (1 << 20);
  std::vector<std::unique_ptr<RawConn>> bodies;
  for (int i = 0; i < 4; ++i) {
    bodies.push_back(std::make_unique<RawConn>(s.port(), Addr(10 + i).c_str()));
    ASSERT_TRUE(bodies.back()->Send(req.substr(0, head + 4096)));
    ASSERT_TRUE(WaitUntil(routes.reading, i + 1));
  }
  std::atomic<bool> done{false};
  std::thread fast([&] {
    for (size_t off = head + 4096; !done && off < req.size(); off += 16384) {
      if (!bodies[0]->Send(req.substr(off, 16384))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread slow([&] {
    for (size_t off = head + 4096; !done && off + 205 < req.size(); off += 205) {
      for (size_t i = 1; i < bodies.size(); ++i) bodies[i]->Send(req.substr(off, 205));
      std::this_thread::sleep_for(100ms);
    }
  });
  // The fast body is now the one read longest.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(NewcomerServed(s.port()));
  std::vector<bool> closed;
  for (size_t i = 1; i < bodies.size(); ++i) closed.push_back(bodies[i]->ClosedByPeer(200));
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 1);
  fast.join();
  auto r = bodies[0]->ReadReply(false, 30000);
  done = true;
  slow.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), size_t{1} << 20);
}

// A server of 8 slots whose reply budget is full: "/large" waits for room (counted in `asking`)
// until the budget is released, "/status" needs none.
struct RoomFull {
  ReplyBudget budget{1 << 20, 3s};
  SharedReplies replies{size_t{64} << 20, budget};
  std::atomic<int> asking{0};
  std::unique_ptr<TestServer> server;

  RoomFull() {
    full = budget.Acquire(1 << 20, std::chrono::steady_clock::now());
    auto rt = std::make_shared<Router>();
    rt->Handle("/status", [](ResponseWriter& w, Request&) { w.Write("ok"); });
    rt->Handle("/large", [this](ResponseWriter& w, Request&) {
      ++asking;
      WriteSharedJSON(w, replies, "large", size_t{1} << 20, [](base::JsonWriter& j) { j.String("l"); });
    });
    ServerOptions o;
    o.reply_budget = &budget;
    o.max_connections = 8;
    o.admission_grace = 100ms;
    server = std::make_unique<TestServer>([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); }, o);
  }
  bool ok() const { return full && server->ok(); }

 private:
  bool full = false;
};

// A request whose reply waits for room in the reply budget is not being served: at the cap it
// gives way like a connection waiting for its head, and it counts toward its address's share.
TEST(RoomWait, AConnectionWaitingForRoomGivesWayAtTheCap) {
  struct Case {
    const char* name;
    int waiters;  // from one address, each waiting for room
    int idle;     // kept-alive connections from another address, within its share
  } cases[] = {
      {"every slot waits for room", 8, 0},
      {"an address over its share waits for room", 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFull room;
    ASSERT_TRUE(room.ok());
    std::atomic<int>& asking = room.asking;
    ReplyBudget& budget = room.budget;
    TestServer& s = *room.server;
    std::vector<std::unique_ptr<RawConn>> idle, waiting;
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.3"));
      ASSERT_TRUE(idle.back()->Send(Get("/status")));
      ASSERT_TRUE(idle.back()->ReadReply(false, 30000));
    }
    for (int i = 0; i < c.waiters; ++i) {
      waiting.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.2"));
      ASSERT_TRUE(waiting.back()->Send(Get("/large")));
    }
    ASSERT_TRUE(WaitUntil(asking, c.waiters));
    std::this_thread::sleep_for(300ms);  // past the admission grace

    RawConn fresh(s.port(), "127.0.0.200");
    ASSERT_TRUE(fresh.Send(Get("/status")));
    auto r = fresh.ReadReply(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    // One that waited for room made way, never a kept-alive connection within its share.
    EXPECT_TRUE(waiting.front()->ClosedByPeer(30000));
    for (auto& conn : idle) {
      ASSERT_TRUE(conn->Send(Get("/status")));
      EXPECT_TRUE(conn->ReadReply(false, 30000));
    }
    budget.Release(1 << 20);  // the others get their room
    auto last = waiting.back()->ReadReply(false, 30000);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "\"l\"\n");
  }
}

// Clients that ask again at once whenever they are closed, against one request from a network
// of its own that was waiting for room before them: at the cap one of theirs gives way, the
// last to begin waiting, never the request that waited longest.
TEST(RoomWait, ClientsAskingAgainCannotPushOutAnOlderWaiter) {
  struct Case {
    const char* name;
    bool one_address;  // the others from one address, or each from its own in one network
  } cases[] = {{"from one address", true}, {"from many addresses of one network", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFull room;
    ASSERT_TRUE(room.ok());
    std::atomic<int>& asking = room.asking;
    ReplyBudget& budget = room.budget;
    TestServer& s = *room.server;
    RawConn honest(s.port(), "127.1.0.1");
    ASSERT_TRUE(honest.Send(Get("/large")));
    ASSERT_TRUE(WaitUntil(asking, 1));
    auto from = [&](int i) { return c.one_address ? Addr(2) : Addr(10 + i); };
    std::vector<std::unique_ptr<RawConn>> others;
    for (int i = 0; i < 8; ++i) {  // the last one finds every slot taken
      if (i == 7) std::this_thread::sleep_for(300ms);  // past the admission grace
      others.push_back(std::make_unique<RawConn>(s.port(), from(i).c_str()));
      ASSERT_TRUE(others.back()->Send(Get("/large")));
      if (i < 7) {
        ASSERT_TRUE(WaitUntil(asking, i + 2));
      }
    }
    ASSERT_TRUE(WaitUntil(asking, 8));
    EXPECT_TRUE(others[6]->ClosedByPeer(30000));  // the last to begin waiting
    EXPECT_FALSE(honest.ClosedByPeer(50));
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(others[i]->ClosedByPeer(50)) << i;
    budget.Release(1 << 20);
    auto r = honest.ReadReply(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "\"l\"\n");
  }
}

// A client that takes a large reply at about 128 KiB/s for a few seconds, then reads the rest
// at once: the whole reply, or the bytes it got before being cut.
size_t ReadSteadily(RawConn& c, std::chrono::seconds slow_for) {
  size_t got = 0;
  for (auto end = std::chrono::steady_clock::now() + slow_for;
       std::chrono::steady_clock::now() < end;) {
    long n = c.Take(16384, 0);
    if (n < 0) return got;
    got += static_cast<size_t>(n);
    std::this_thread::sleep_for(125ms);
  }
  for (long n; (n = c.Take(65536, 30000)) > 0;) got += static_cast<size_t>(n);
  return got;
}

TEST(SteadyReader, AClientTakingALargeReplySteadilyIsNotCutAsStalled) {
  // Another reply waits for room in a small budget, or a newcomer for a slot.
  for (bool budget_full : {true, false}) {
    SCOPED_TRACE(budget_full ? "a reply waits for room" : "a newcomer waits for a slot");
    // Stall times of the budget's 3 s, so that a loaded host never holds the reader up for as
    // long; without counting what the client takes, its reply shows no progress for longer.
    ReplyBudget budget(1 << 20, 3s);
    ServerOptions o;
    o.reply_budget = &budget;
    o.max_connections = budget_full ? 8 : 1;
    o.write_stall = 3s;
    Routes routes;
    TestServer s(routes.Make(), o);
    ASSERT_TRUE(s.ok());
    RawConn reader(s.port());
    ASSERT_TRUE(reader.Send(Get("/big", "Connection: close\r\n")));
    long first = reader.Take(16384, 30000);
    ASSERT_GT(first, 0);
    RawConn other(s.port());
    ASSERT_TRUE(other.Send(Get(budget_full ? "/big" : "/status")));
    size_t got = ReadSteadily(reader, 6s) + static_cast<size_t>(first);
    EXPECT_GT(got, kBig);  // the head and every byte of the body
    auto r = other.ReadReply(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), budget_full ? kBig : 2);
  }
}

}  // namespace
}  // namespace zelk::httpx
