// Limits that protect a server from many clients at once: the connection cap and the process's
// budget for request bodies being read.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/input_budget.h"
#include "httpx/middleware.h"
#include "httpx/router.h"
#include "test_client.h"

namespace zelk::httpx {
namespace {

using testing::Get;
using testing::Post;
using testing::WaitUntil;
using testing::RawConn;
using testing::TestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// "/hold" counts its callers in `holding` before reading the whole body; "/big" answers 32 MiB;
// "/wait" counts them too and answers "done" once `release` is set.
Handler Routes(std::atomic<int>* holding = nullptr, const std::atomic<bool>* release = nullptr) {
  auto rt = std::make_shared<Router>();
  rt->Handle("/status", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  rt->Handle("/wait", [holding, release](ResponseWriter& w, Request&) {
    if (holding) ++*holding;
    while (release && !*release) std::this_thread::sleep_for(5ms);
    w.Write("done");
  });
  auto echo = [holding](ResponseWriter& w, Request& r) {
    if (holding) ++*holding;
    std::string body;
    auto st = r.ReadAll(body);
    w.Write(st ? body : "error: " + st.error().message());
  };
  rt->Handle("/hold", echo);
  rt->Handle("/echo", echo);
  rt->Handle("/limited", MaxBytes(10, echo));
  rt->Handle("/big", [holding](ResponseWriter& w, Request&) {
    if (holding) ++*holding;
    w.Write(std::string(32 << 20, 'b'));
  });
  return [rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); };
}

// A request to "/hold" sent but for the last 3 bytes of its body, "cde".
const std::string kHold = Post("/hold", "abcde");
const std::string kHoldStart = kHold.substr(0, kHold.size() - 3);

TEST(ServerCap, IdleConnectionsGoFirstThenTheOldestSilentOne) {
  ServerOptions o;
  o.max_connections = 3;
  o.read_header_timeout = 60s;
  std::atomic<int> holding{0};
  TestServer s(Routes(&holding), o);
  ASSERT_TRUE(s.ok());

  RawConn silent(s.port());
  RawConn busy(s.port());
  ASSERT_TRUE(busy.Send(kHoldStart));
  ASSERT_TRUE(WaitUntil(holding, 1));
  RawConn idle(s.port());
  ASSERT_TRUE(idle.Send(Get("/status")));
  ASSERT_TRUE(idle.ReadReply());
  std::this_thread::sleep_for(200ms);  // the server marks it idle just after the reply

  // Full: the idle connection makes room, though the silent one is older.
  RawConn first(s.port());
  ASSERT_TRUE(first.Send(Get("/status", "Connection: close\r\n")));
  auto r = first.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_FALSE(silent.ClosedByPeer(100));
  EXPECT_TRUE(first.ClosedByPeer());
  std::this_thread::sleep_for(200ms);

  // With none idle, the oldest connection that has not sent a request makes room.
  RawConn younger(s.port());
  RawConn second(s.port());
  ASSERT_TRUE(second.Send(Get("/status")));
  r = second.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_FALSE(younger.ClosedByPeer(100));

  // The request in progress kept its slot throughout.
  ASSERT_TRUE(busy.Send("cde"));
  r = busy.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcde");
}

// A body waiting for its bytes is not being served: it gives way by its pace (server_hold_test,
// server_slow_test).
TEST(ServerCap, ConnectionsInsideAHandlerOrReplyKeepTheirSlot) {
  ServerOptions o;
  o.max_connections = 1;
  for (bool in_reply : {false, true}) {
    SCOPED_TRACE(in_reply ? "reply" : "handler");
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    TestServer s(Routes(&holding, &release), o);
    ASSERT_TRUE(s.ok());
    RawConn busy(s.port());
    // A handler at work, or a reply larger than the socket buffers that nobody reads yet.
    ASSERT_TRUE(busy.Send(Get(in_reply ? "/big" : "/wait")));
    ASSERT_TRUE(WaitUntil(holding, 1));

    RawConn next(s.port());
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.Send(Get("/status")));
    EXPECT_FALSE(next.ReadReply(false, 500));

    release = true;
    auto r = busy.ReadReply(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), in_reply ? size_t{32} << 20 : 4);
    // Now idle, it makes room.
    r = next.ReadReply(false, 10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
}

// The services all build their servers with the default options used here.
TEST(ServerCap, IdleAndSilentConnectionsDoNotLockOutANewClient) {
  constexpr int kIdle = 600, kSilent = 600;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2048) {
    GTEST_SKIP() << "needs 2048 open files, the hard limit allows " << lim.rlim_cur;
  }
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<RawConn>(s.port());
    ASSERT_TRUE(c->Send(Get("/status"))) << i;
    ASSERT_TRUE(c->ReadReply()) << i;
    open.push_back(std::move(c));
  }
  for (int i = 0; i < kSilent; ++i) {
    open.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(open.back()->connected()) << i;
  }
  // The first new client also waits while the server accepts the silent connections still
  // queued before it; the second one finds the queue empty. Both bounds are generous: without
  // making room, neither gets a reply before idle connections time out after two minutes.
  for (int timeout_ms : {20000, 5000}) {
    RawConn fresh(s.port());
    ASSERT_TRUE(fresh.Send(Get("/status")));
    auto r = fresh.ReadReply(false, timeout_ms);
    ASSERT_TRUE(r) << timeout_ms;
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(ServerBudget, BodiesWaitForTheInputBudget) {
  auto& budget = base::InputBudget::Http();
  const size_t before = budget.in_use();
  auto hog = budget.Acquire(budget.capacity() - before - 100'000, Clock::now());
  ASSERT_TRUE(hog);
  const size_t held = budget.in_use();

  ServerOptions quick;
  quick.read_timeout = 400ms;
  TestServer s(Routes(), quick);
  ASSERT_TRUE(s.ok());
  const std::string large(200'000, 'x');
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {Post("/echo", std::string(990, 'y')), std::string(990, 'y')},
      {Post("/echo", std::string(90'000, 'z')), std::string(90'000, 'z')},
      // The limit, not the announced length, bounds what is held.
      {Post("/limited", large), "error: http: request body too large"},
      // More than is free: the read waits, then fails at the request's deadline.
      {Post("/echo", large), "error: i/o timeout"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadReply();
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(budget.in_use(), held) << c.body;  // given back with the request
  }

  // A small body is read outside the budget, so it never queues behind large ones.
  {
    auto rest = budget.Acquire(budget.capacity() - budget.in_use(), Clock::now());
    ASSERT_TRUE(rest);
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(Post("/echo", std::string(990, 'y'))));
    auto r = conn.ReadReply(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string(990, 'y'));
  }

  // Shutting down ends a read that waits for the budget.
  {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    uint16_t port = l->port();
    std::atomic<int> holding{0};
    auto server = NewServer(Routes(&holding));
    ASSERT_TRUE(server->Start(std::move(*l)));
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(Post("/hold", large)));
    ASSERT_TRUE(WaitUntil(holding, 1));
    auto start = Clock::now();
    server->Shutdown();
    EXPECT_LT(Clock::now() - start, 10s);  // not the minute of the read deadline
  }

  // Bytes given back elsewhere let a waiting read go on.
  TestServer patient(Routes());
  ASSERT_TRUE(patient.ok());
  RawConn conn(patient.port());
  ASSERT_TRUE(conn.Send(Post("/echo", large)));
  std::this_thread::sleep_for(300ms);
  hog.reset();
  auto r = conn.ReadReply(false, 10000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, large);
  EXPECT_EQ(budget.in_use(), before);
}

// A body whose reading waits for room longer than its pace allows: the server was not reading,
// so the client is not slow.
TEST(ServerBudget, TimeWaitingForRoomDoesNotCountAgainstABody) {
  auto& budget = base::InputBudget::Http();
  struct Case {
    const char* name;
    std::chrono::milliseconds window;
    size_t at_once;  // of the body's 200,000 bytes, then the rest 200 ms after the room came
  } cases[] = {
      {"sent at once", 1s, 200'000},
      {"the rest sent once room came", 1s, 150'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hog = budget.Acquire(budget.capacity() - budget.in_use() - 100'000, Clock::now());
    ASSERT_TRUE(hog);
    ServerOptions o;
    o.body_rate_grace = c.window;
    o.body_rate_window = c.window;
    std::atomic<int> holding{0};
    TestServer s(Routes(&holding), o);
    ASSERT_TRUE(s.ok());
    const std::string large(200'000, 'x');
    const std::string request = Post("/echo", large);
    const size_t head = request.size() - large.size();
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(request.substr(0, head + c.at_once)));
    ASSERT_TRUE(WaitUntil(holding, 1));
    std::this_thread::sleep_for(3 * c.window);  // past the grace and a whole window
    hog.reset();
    if (c.at_once < large.size()) {
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(conn.Send(request.substr(head + c.at_once)));
    }
    auto r = conn.ReadReply(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == large) << r->body.substr(0, 100);
  }
}

// Bodies that push much at once and then crawl too slowly to arrive within the read time-out
// fill the budget. Two uploads on pace that arrive together are read in full meanwhile, not
// once the crawlers' time-out frees the room, and neither makes the other give way; a crawler
// made to give way is refused as a timed-out request.
TEST(ServerBudget, BodiesTooSlowToArriveInTimeMakeRoomForUploadsOnPace) {
  auto& budget = base::InputBudget::Http();
  auto hog = budget.Acquire(budget.capacity() - budget.in_use() - 7'000'000, Clock::now());
  ASSERT_TRUE(hog);
  ServerOptions o;
  o.read_timeout = 90s;
  o.body_rate_grace = 2s;
  o.body_rate_window = 2s;
  TestServer s(Routes(), o);
  ASSERT_TRUE(s.ok());

  // Each announces 8 MB, pushes 3.4 MB and then sends 2 KiB every 125 ms: the rest would take
  // nearly five minutes.
  std::atomic<bool> stop{false};
  std::atomic<int> told_late{0};
  std::vector<std::thread> crawlers;
  for (int i = 0; i < 2; ++i) {
    crawlers.emplace_back([&, i] {
      RawConn c(s.port(), ("127.0.0." + std::to_string(40 + i)).c_str());
      const std::string step(2048, 'c');
      bool ok = c.Send(Get("/hold", "Content-Length: 8000000\r\n", "POST")) &&
                c.Send(std::string(3'400'000, 'c'));
      while (ok && !stop && !c.Readable()) {
        std::this_thread::sleep_for(125ms);
        ok = c.Send(step);
      }
      if (stop) return;
      auto r = c.ReadReply(false, 30000);
      if (r && r->status == 408) ++told_late;
    });
  }
  // Their bursts have left the pace's window by now.
  std::this_thread::sleep_for(4s);

  // Two uploads of 3 MB at 512 KiB/s; together they fit in what the crawlers hold, but only
  // once the crawlers give it back. Each is answered long before the crawlers' time-out.
  auto upload = [&](int i, std::optional<testing::Reply>* reply, std::string* body) {
    *body = std::string(3'000'000, static_cast<char>('p' + i));
    RawConn c(s.port(), ("127.0.0." + std::to_string(50 + i)).c_str());
    const std::string request = Post("/echo", *body);
    bool ok = true;
    for (size_t at = 0; ok && at < request.size(); at += 32768) {
      ok = c.Send(std::string_view(request).substr(at, 32768));
      std::this_thread::sleep_for(62ms);
    }
    *reply = c.ReadReply(false, 30000);
  };
  std::optional<testing::Reply> replies[2];
  std::string bodies[2];
  std::vector<std::thread> uploads;
  for (int i = 0; i < 2; ++i) uploads.emplace_back(upload, i, &replies[i], &bodies[i]);
  for (auto& t : uploads) t.join();
  EXPECT_TRUE(WaitUntil(told_late, 1));
  stop = true;
  for (auto& t : crawlers) t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(replies[i]) << i;
    EXPECT_EQ(replies[i]->status, 200) << i;
    EXPECT_TRUE(replies[i]->body == bodies[i]) << i << ": " << replies[i]->body.substr(0, 100);
  }
}

// Clients that announce the largest body and then send one byte or nothing hold one read's
// worth at most, not the length they announced: an honest request is answered meanwhile.
TEST(ServerBudget, StalledBodiesHoldNextToNothing) {
  auto& budget = base::InputBudget::Http();
  std::atomic<int> holding{0};
  TestServer s(Routes(&holding));
  ASSERT_TRUE(s.ok());
  constexpr int kStalled = 16;
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const std::string ip = "127.0.0." + std::to_string(10 + i);
    stalled.push_back(std::make_unique<RawConn>(s.port(), ip.c_str()));
    std::string head = Get("/hold", "Content-Length: 16777216\r\n", "POST");
    if (i % 2) head += 'x';
    ASSERT_TRUE(stalled.back()->Send(head)) << ip;
  }
  ASSERT_TRUE(WaitUntil(holding, kStalled));
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < kStalled; ++i) {
    const std::string ip = "127.0.0." + std::to_string(10 + i);
    EXPECT_LE(budget.held_by(ip), i % 2 ? 65536u : 0u) << ip;
  }

  RawConn honest(s.port());
  ASSERT_TRUE(honest.Send(Post("/echo", "{\"tx\":1}")));
  auto r = honest.ReadReply(false, 20000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"tx\":1}");
}

}  // namespace
}  // namespace zelk::httpx
