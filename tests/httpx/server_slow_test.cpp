// Slow request bodies: cut at their pace with 408, and at the connection cap they make room
// for a newcomer, one source address no more than its share first; so do replies that nobody
// reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// "/echo" counts its callers in `reading`, then answers with the whole body; "/big" counts
// them too and answers 32 MiB.
Handler Echo(std::atomic<int>& reading) {
  auto rt = std::make_shared<Router>();
  rt->Handle("/status", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  rt->Handle("/echo", [&reading](ResponseWriter& w, Request& r) {
    ++reading;
    std::string body;
    auto st = r.ReadAll(body);
    w.Write(st ? body : "error: " + st.error().message());
  });
  rt->Handle("/big", [&reading](ResponseWriter& w, Request&) {
    ++reading;
    w.Write(std::string(32 << 20, 'b'));
  });
  return [rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); };
}

// A POST head announcing 1000 bytes of body, and the first `sent` of them.
std::string Stalled(size_t sent) {
  std::string full = Post("/echo", std::string(1000, 'x'));
  return full.substr(0, full.size() - 1000 + sent);
}

TEST(SlowBody, CutWith408AtItsPace) {
  struct Case {
    const char* name;
    std::string head;
    int trickle_ms;  // one byte this often after the head; 0 for none
    std::chrono::milliseconds silence, grace;
  } cases[] = {
      {"silent", Stalled(10), 0, 300ms, 60s},
      {"silent chunked",
       Get("/echo", "Transfer-Encoding: chunked\r\n", "POST") + "a\r\n0123", 0, 300ms, 60s},
      {"below the rate", Stalled(0), 20, 5s, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.body_silence_timeout = c.silence;
    o.body_rate_grace = c.grace;
    std::atomic<int> reading{0};
    TestServer s(Echo(reading), o);
    ASSERT_TRUE(s.ok());
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(c.head));
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      for (int i = 0; c.trickle_ms > 0 && i < 900 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.trickle_ms));
        if (!conn.Send("x")) break;
      }
    });
    auto r = conn.ReadReply(false, 30000);
    done = true;
    trickler.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_EQ(r->body, "408 Request Timeout");
    EXPECT_TRUE(conn.ClosedByPeer(30000));
  }
}

TEST(SlowBody, ABodyThatKeepsItsPaceIsRead) {
  ServerOptions o;
  o.body_silence_timeout = 5s;
  o.body_rate_grace = 1s;
  std::atomic<int> reading{0};
  TestServer s(Echo(reading), o);
  ASSERT_TRUE(s.ok());
  RawConn conn(s.port());
  const std::string req = Post("/echo", std::string(1000, 'y'));
  ASSERT_TRUE(conn.Send(req.substr(0, req.size() - 500)));
  ASSERT_TRUE(WaitUntil(reading, 1));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(conn.Send(req.substr(req.size() - 500)));
  auto r = conn.ReadReply(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(1000, 'y'));
}

std::string Addr(int i) { return "127.0.0." + std::to_string(i); }

// Fills a server of 16 slots with bodies that stall after `sent[i]` bytes, from the given
// source addresses, and waits until each is being read.
std::vector<std::unique_ptr<RawConn>> Fill(uint16_t port, std::atomic<int>& reading,
                                           const std::vector<std::string>& from,
                                           const std::vector<size_t>& sent) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < from.size(); ++i) {
    conns.push_back(std::make_unique<RawConn>(port, from[i].c_str()));
    EXPECT_TRUE(conns.back()->Send(Stalled(sent[i]))) << i;
    EXPECT_TRUE(WaitUntil(reading, static_cast<int>(i + 1))) << i;
  }
  return conns;
}

ServerOptions Cap16() {
  ServerOptions o;
  o.max_connections = 16;
  o.admission_grace = 100ms;
  return o;
}

TEST(SlowBodyCap, TheSlowestBodyMakesRoomForANewcomer) {
  std::atomic<int> reading{0};
  TestServer s(Echo(reading), Cap16());
  ASSERT_TRUE(s.ok());
  std::vector<std::string> from;
  std::vector<size_t> sent(16, 0);
  for (int i = 0; i < 16; ++i) from.push_back(Addr(10 + i));
  sent[0] = 990;  // the oldest, but the least slow
  auto conns = Fill(s.port(), reading, from, sent);
  std::this_thread::sleep_for(1200ms);  // each now below 1 KiB/s

  RawConn fresh(s.port(), "127.0.0.200");
  ASSERT_TRUE(fresh.Send(Get("/status")));
  auto r = fresh.ReadReply(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  int closed = 0;
  for (auto& c : conns) closed += c->ClosedByPeer(200) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  // The least slow one is still there and finishes its request.
  ASSERT_TRUE(conns[0]->Send(std::string(10, 'x')));
  r = conns[0]->ReadReply(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(1000, 'x'));
}

TEST(SlowBodyCap, AJustAdmittedConnectionDoesNotGiveWay) {
  ServerOptions o = Cap16();
  o.admission_grace = 5s;
  std::atomic<int> reading{0};
  TestServer s(Echo(reading), o);
  ASSERT_TRUE(s.ok());
  std::vector<std::string> from;
  for (int i = 0; i < 16; ++i) from.push_back(Addr(10 + i));
  auto conns = Fill(s.port(), reading, from, std::vector<size_t>(16, 0));
  std::this_thread::sleep_for(5200ms);

  // The newcomer takes a slot but has not sent its request when the next body arrives: that
  // one takes a slow body's place, not the newcomer's.
  RawConn fresh(s.port(), "127.0.0.200");
  std::this_thread::sleep_for(100ms);
  RawConn next(s.port(), "127.0.0.201");
  ASSERT_TRUE(next.Send(Stalled(0)));
  ASSERT_TRUE(WaitUntil(reading, 17));
  ASSERT_TRUE(fresh.Send(Get("/status")));
  auto r = fresh.ReadReply(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(SlowBodyCap, OneAddressOverItsShareGivesWayFirst) {
  std::atomic<int> reading{0};
  TestServer s(Echo(reading), Cap16());
  ASSERT_TRUE(s.ok());
  // Eight from one address, slow but less slow than the eight others from one address each.
  std::vector<std::string> from;
  std::vector<size_t> sent;
  for (int i = 0; i < 8; ++i) from.push_back("127.0.0.5"), sent.push_back(100);
  for (int i = 0; i < 8; ++i) from.push_back(Addr(10 + i)), sent.push_back(0);
  auto conns = Fill(s.port(), reading, from, sent);
  std::this_thread::sleep_for(500ms);

  RawConn fresh(s.port(), "127.0.0.200");
  ASSERT_TRUE(fresh.Send(Get("/status")));
  auto r = fresh.ReadReply(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(conns[0]->ClosedByPeer(30000));  // the address's oldest
  for (size_t i = 1; i < conns.size(); ++i) EXPECT_FALSE(conns[i]->ClosedByPeer(100)) << i;
}

TEST(SlowReplyCap, AReplyThatMakesNoProgressMakesRoom) {
  ServerOptions o;
  o.max_connections = 1;
  o.write_stall = 300ms;
  std::atomic<int> reading{0};
  TestServer s(Echo(reading), o);
  ASSERT_TRUE(s.ok());
  RawConn reader(s.port());  // asks for more than the socket buffers hold, and never reads
  ASSERT_TRUE(reader.Send(Get("/big")));
  ASSERT_TRUE(WaitUntil(reading, 1));

  RawConn fresh(s.port());
  ASSERT_TRUE(fresh.Send(Get("/status")));
  auto r = fresh.ReadReply(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(reader.ReadReply(false, 30000));  // cut short
}

}  // namespace
}  // namespace zelk::httpx
