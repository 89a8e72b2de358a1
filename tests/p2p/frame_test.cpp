#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/message.h"
#include "p2p/tcp_pair.h"

namespace zelk::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Framed;
using testing::Header;
using testing::TcpPair;
using testing::WriteRaw;

struct ReadCase {
  const char* name;
  std::string bytes;  // what the other end sends before closing its side
  bool close_after;   // false: the other end stays silent after the bytes
  const char* error;  // expected message, or nullptr for success; "*" for any error
};

TEST(ReadMessageTest, FramesAndTheirErrors) {
  const ReadCase cases[] = {
      {"zero length", Header(0), false, "p2p: invalid message length 0"},
      // Refused at the header: no body byte follows, so a read of it would time out.
      {"one over the limit", Header(16777217), false, "p2p: invalid message length 16777217"},
      {"all ones", Header(0xffffffff), false, "p2p: invalid message length 4294967295"},
      {"closed before anything", "", true, "EOF"},
      {"header cut short", Header(10).substr(0, 2), true, "unexpected EOF"},
      {"body cut short", Header(10) + "{\"ty", true, "unexpected EOF"},
      {"header only, then close", Header(10), true, "unexpected EOF"},
      {"silent peer", "", false, "p2p: i/o timeout"},
      {"silent after the header", Header(10), false, "p2p: i/o timeout"},
      {"not JSON", Framed("hello"), false, "*"},
      {"trailing bytes", Framed("{\"type\":\"getpeers\",\"payload\":{}} x"), false, "*"},
      {"two values", Framed("{\"type\":\"a\"}{\"type\":\"b\"}"), false, "*"},
      {"array envelope", Framed("[1]"), false,
       "json: cannot unmarshal array into Go value of type p2p.Message"},
      {"type not text", Framed("{\"type\":5,\"payload\":{}}"), false, "*"},
      // Go's decoder reads an invalid byte as U+FFFD: a type no handler knows, not an error.
      {"invalid UTF-8", Framed("{\"type\":\"\xff\",\"payload\":{}}"), false, nullptr},
      {"valid", Framed("{\"type\":\"getpeers\",\"payload\":{}}"), false, nullptr},
      {"white space around", Framed(" {\"type\":\"newtx\"}\n"), false, nullptr},
      {"null envelope", Framed("null"), false, nullptr},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TcpPair();
    ASSERT_GE(b, 0);
    Conn reader(a);
    WriteRaw(b, c.bytes);
    if (c.close_after) ::shutdown(b, SHUT_WR);
    auto m = ReadMessage(reader, 100ms);
    ::close(b);
    if (c.error == nullptr) {
      ASSERT_TRUE(m) << m.error().message();
      continue;
    }
    ASSERT_FALSE(m);
    if (std::string(c.error) != "*") {
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
}

TEST(ReadMessageTest, EnvelopeFields) {
  auto m = ParseBody("{\"payload\":{\"height\":3},\"type\":\"getblock\",\"x\":1}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "getblock");
  ASSERT_TRUE(m->Payload());
  EXPECT_EQ(std::string(*m->Payload()), "{\"height\":3}");
  auto bare = ParseBody("{\"type\":\"getpeers\"}");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Payload());
  auto last = ParseBody("{\"type\":\"a\",\"type\":\"b\"}");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type, "b");
}

// The time limit covers the whole frame: a peer that trickles a byte at a time cannot keep
// a read alive beyond it.
TEST(ReadMessageTest, DeadlineCoversTheWholeFrame) {
  auto [a, b] = TcpPair();
  ASSERT_GE(b, 0);
  Conn reader(a);
  std::string frame = Framed("{\"type\":\"getpeers\",\"payload\":{}}");
  std::atomic<bool> stop{false};
  std::thread drip([&, b = b] {
    for (char c : frame) {
      if (stop) break;
      WriteRaw(b, std::string_view(&c, 1));
      std::this_thread::sleep_for(15ms);
    }
  });
  auto start = Clock::now();
  auto m = ReadMessage(reader, 150ms);
  auto took = Clock::now() - start;
  stop = true;
  drip.join();
  ::close(b);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrorCode::kTimeout));
  EXPECT_LT(took, 2s);
}

// A frame body over 1 MiB is read only once the process's input budget holds its length,
// and stays counted there while the message lives; one that cannot get it in time fails as
// a timed-out read.
TEST(ReadMessageTest, LargeBodiesWaitForTheInputBudget) {
  base::InputBudget& budget = base::InputBudget::Peers();
  const size_t before = budget.in_use();
  auto body_of = [](size_t n) {
    const std::string prefix = "{\"type\":\"x\",\"payload\":\"";
    return prefix + std::string(n - prefix.size() - 2, 'a') + "\"}";
  };
  const std::string small = body_of(kBudgetedBodyBytes);
  const std::string large = body_of(kBudgetedBodyBytes + 1);
  // Sends body on a fresh link and reads it within limit.
  auto exchange = [](const std::string& body, std::chrono::milliseconds limit) {
    auto [a, b] = TcpPair();
    Conn writer(a);
    Conn reader(b);
    std::thread t([&] { (void)WriteFrame(writer, body, 10s); });
    auto m = ReadMessage(reader, limit);
    reader.Shutdown();  // a body left unread ends the writer at once
    t.join();
    return m;
  };

  auto hog = budget.Acquire(budget.capacity() - before - kBudgetedBodyBytes, Clock::now() + 1s);
  ASSERT_TRUE(hog);
  auto unbudgeted = exchange(small, 10s);
  ASSERT_TRUE(unbudgeted) << unbudgeted.error().message();
  EXPECT_EQ(unbudgeted->lease, nullptr);
  auto starved = exchange(large, 300ms);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().message(), "p2p: found no room in the input share for 300 ms");
  EXPECT_TRUE(starved.error().Is(base::ErrorCode::kTimeout));

  // Time spent waiting for room is no fault of the link: a frame that waits longer than its
  // own time limit for it still arrives.
  {
    auto [a, b] = TcpPair();
    Conn writer(a);
    Conn reader(b);
    const std::string frame = Header(static_cast<uint32_t>(large.size())) + large;
    auto rest = budget.Acquire(budget.capacity() - budget.in_use(), Clock::now() + 1s);
    ASSERT_TRUE(rest);
    std::thread t([&] {
      (void)writer.WriteAll(std::string_view(frame).substr(0, 100), Clock::now() + 10s);
      std::this_thread::sleep_for(900ms);
      rest.reset();
      hog.reset();
      // Past the second the frame was given, but not past that plus its wait for room.
      std::this_thread::sleep_for(400ms);
      (void)writer.WriteAll(std::string_view(frame).substr(100), Clock::now() + 10s);
    });
    auto waited = ReadMessage(reader, 1s);
    t.join();
    ASSERT_TRUE(waited) << waited.error().message();
  }

  {
    auto m = exchange(large, 10s);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(budget.in_use(), before + large.size());
  }
  EXPECT_EQ(budget.in_use(), before);
}

// Peers that announce the largest frame and then stall hold one read's worth each, not the
// length they announced: a large frame from another link still gets through.
TEST(ReadMessageTest, StalledLargeFramesHoldNextToNothing) {
  base::InputBudget& budget = base::InputBudget::Peers();
  const size_t before = budget.in_use();
  constexpr int kStalled = 16;
  std::vector<int> writers;
  std::vector<std::unique_ptr<Conn>> readers;
  std::vector<std::future<base::Result<Inbound>>> reads;
  for (int i = 0; i < kStalled; ++i) {
    auto [a, b] = TcpPair();
    ASSERT_GE(b, 0);
    writers.push_back(a);
    readers.push_back(std::make_unique<Conn>(b));
    WriteRaw(a, Header(kMaxMessageBytes) + "{");
    reads.push_back(std::async(std::launch::async,
                               [c = readers.back().get()] { return ReadMessage(*c, 30s); }));
  }
  // Each holds the budget for one read of its link once its byte came.
  constexpr size_t kOneRead = 65536;
  const auto deadline = Clock::now() + 30s;
  while (budget.in_use() < before + kStalled * kOneRead && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(budget.in_use(), before + kStalled * kOneRead);

  const std::string prefix = "{\"type\":\"x\",\"payload\":\"";
  const std::string body = prefix + std::string(2 * kBudgetedBodyBytes, 'a') + "\"}";
  auto [a, b] = TcpPair();
  Conn writer(a);
  Conn reader(b);
  std::thread t([&] { (void)WriteFrame(writer, body, 30s); });
  auto m = ReadMessage(reader, 30s);
  t.join();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->bytes, body.size());

  for (int fd : writers) ::close(fd);
  for (auto& r : reads) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    auto cut = r.get();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "unexpected EOF");
  }
}

TEST(WriteFrameTest, LargestBodyTravelsAndOneMoreIsRefused) {
  auto [a, b] = TcpPair();
  ASSERT_GE(b, 0);
  Conn writer(a);
  Conn reader(b);
  const std::string prefix = "{\"type\":\"x\",\"payload\":\"";
  std::string body = prefix + std::string(kMaxMessageBytes - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), 16777216u);

  std::thread t([&] { EXPECT_TRUE(WriteFrame(writer, body, 10s)); });
  auto m = ReadMessage(reader, 10s);
  t.join();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "x");
  EXPECT_EQ(m->Payload()->size() - 2, kMaxMessageBytes - prefix.size() - 2);

  body.insert(prefix.size(), "a");
  auto refused = WriteFrame(writer, body, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "p2p: outbound message too large (16777217 bytes)");
  // Nothing reached the wire.
  auto none = ReadMessage(reader, 50ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorCode::kTimeout));
}

// A peer that stops reading makes a write time out instead of blocking for ever.
TEST(ConnTest, WriteToANonReadingPeerTimesOut) {
  auto [a, b] = TcpPair();
  ASSERT_GE(b, 0);
  // Small buffers on both ends, so a few MiB fill them.
  int small = 64 * 1024;
  ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Conn writer(a);
  std::string body(4 * 1024 * 1024, 'a');
  auto start = Clock::now();
  auto st = writer.WriteAll(body, Clock::now() + 100ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorCode::kTimeout));
  EXPECT_LT(Clock::now() - start, 2s);
  ::close(b);
}

// A length announced by the peer is not allocated up front: the buffer follows what arrives.
TEST(ConnTest, ReadBufferGrowsWithTheBytesThatArrive) {
  auto [a, b] = TcpPair();
  ASSERT_GE(b, 0);
  Conn reader(a);
  WriteRaw(b, std::string(100, 'x'));
  ::shutdown(b, SHUT_WR);
  std::string out;
  auto st = reader.ReadFull(out, kMaxMessageBytes, Clock::now() + 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  EXPECT_EQ(out.size(), 100u);
  EXPECT_LT(out.capacity(), 65536u);
  ::close(b);
}

TEST(ConnTest, PeerSocketsSendSmallFramesAtOnce) {
  auto [a, b] = TcpPair();
  ASSERT_GE(b, 0);
  Conn conn(a);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
  ::close(b);
}

// Shutdown from another thread wakes a reader that would otherwise wait out its limit.
TEST(ConnTest, ShutdownWakesABlockedReader) {
  auto [a, b] = TcpPair();
  ASSERT_GE(b, 0);
  Conn reader(a);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    reader.Shutdown();
  });
  auto start = Clock::now();
  auto m = ReadMessage(reader, 10s);
  t.join();
  EXPECT_FALSE(m);
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(b);
}

}  // namespace
}  // namespace zelk::p2p
