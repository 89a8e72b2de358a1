// Hand-built queries against a running seeder, replies checked field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "dns_test_util.h"

namespace zelk::dnsseed {
namespace {

using namespace testing;

// ID of the good query that ExpectNoReply sends after each bad one. It differs from the ID 77 used
// by every malformed case, so the ID of the first reply tells which query was answered.
constexpr uint16_t kSentinelId = 0xBEEF;

// Each test gets its own seeder, fed by a FakeSource and served on a loopback port that the system
// picks. It shares one client socket with the other members.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.Set({"203.0.113.5:8338", "203.0.113.5:9000", "127.0.0.1:8338", ":8338", "0.0.0.0:8338",
                 "[2001:db8::1]:8338", "seed.example.com:8338", "192.168.1.7", "[::ffff:198.51.100.9]:8338"});
    // Given in mixed case with a final dot. Open stores it lowercased and without the dot (see
    // DefaultsAndLog), so every spelling of the name in the cases below has to match.
    server_.Domain = "Seed.Example.ORG.";
    server_.Listen = "127.0.0.1:0";
    server_.Source = source_.Fn();
    // Opens the socket and starts Serve on its own thread. Running's destructor later stops it and
    // checks that it returned kClosed.
    running_.emplace(server_);
    // Without this wait, early queries could be answered before the first refresh publishes its
    // list, and would come back with zero records.
    ASSERT_TRUE(WaitForAnswers(server_, 3));
  }
  // Resetting here stops Serve and checks its result before the client and server members are
  // destroyed.
  void TearDown() override { running_.reset(); }

  std::optional<Bytes> Ask(const Bytes& query) {
    // Recv waits up to two seconds by default, and Ask returns nullopt when no reply arrives.
    client_.Send(running_->port(), query);
    return client_.Recv();
  }

  // The seeder answers in arrival order on one thread, so a query that gets no reply is
  // followed directly by the reply to a good query sent after it.
  void ExpectNoReply(const Bytes& query, const std::string& what) {
    client_.Send(running_->port(), query);
    client_.Send(running_->port(), AQuery(kSentinelId, "seed.example.org"));
    // The bad query went out first. If it had been answered, its reply, with ID 77, would be the
    // first datagram read here instead of the sentinel's.
    auto reply = client_.Recv();
    ASSERT_TRUE(reply.has_value()) << what;
    EXPECT_EQ(Get16(*reply, 0), kSentinelId) << what << ": the bad query was answered";
  }

  FakeSource source_;
  Server server_;
  std::optional<Running> running_;
  UdpClient client_;
};

// Only the first `answers` entries are compared, so the order here has to be the order the seeder
// publishes.
const std::vector<IPv4> kUsable = {{203, 0, 113, 5}, {192, 168, 1, 7}, {198, 51, 100, 9}};

// Header, question copied, then one A record per expected address with TTL 60.
void CheckReply(const Bytes& query, const Bytes& reply, size_t question_len, uint8_t flags2, size_t answers,
                const std::string& what) {
  // Each A record takes 16 bytes: a 2-byte name pointer, type, class, a 4-byte TTL, a 2-byte
  // RDLENGTH and 4 address bytes. For seed.example.org the question is 18 + 4 = 22 bytes, so three
  // answers give 12 + 22 + 48 = 82 bytes.
  ASSERT_EQ(reply.size(), 12 + question_len + 16 * answers) << what;
  EXPECT_EQ(Get16(reply, 0), Get16(query, 0)) << what << ": ID";
  // Byte 2 holds QR 0x80, opcode 0x78, AA 0x04, TC 0x02 and RD 0x01. So 0x85 is QR|AA|RD, 0x81 is
  // QR|RD for names outside the zone, 0x84 is QR|AA when RD was clear, and 0x80 is QR alone.
  EXPECT_EQ(reply[2], flags2) << what << ": QR/opcode/AA/TC/RD";
  // RA is set and RCODE is 0 in every case, even for names outside the zone.
  EXPECT_EQ(reply[3], 0x80) << what << ": RA, Z, RCODE";
  EXPECT_EQ(Get16(reply, 4), 1) << what << ": QDCOUNT";
  EXPECT_EQ(Get16(reply, 6), answers) << what << ": ANCOUNT";
  EXPECT_EQ(Get16(reply, 8), 0) << what << ": NSCOUNT";
  EXPECT_EQ(Get16(reply, 10), 0) << what << ": ARCOUNT";
  // The question is compared against the query's own bytes, so it must come back exactly as it was
  // sent, including the case of its letters and the final-dot label.
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 12 + question_len),
            Bytes(query.begin() + 12, query.begin() + 12 + question_len))
      << what << ": question";
  for (size_t i = 0; i < answers; ++i) {
    Bytes rec(reply.begin() + 12 + question_len + 16 * i, reply.begin() + 12 + question_len + 16 * (i + 1));
    const IPv4& ip = kUsable[i];
    // C0 0C points to offset 12, where the question's name starts. Then come type A, class IN, TTL
    // 0x0000003C = 60 and RDLENGTH 4.
    Bytes want = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]};
    EXPECT_EQ(rec, want) << what << ": record " << i;
  }
}

TEST_F(QueryTest, WholeReplyWorkedByHand) {
  // ID 0x1234, flags 0x01 0x00 (RD only), QDCOUNT 1, then an A/IN question for seed.example.org.
  auto query = base::HexDecode("1234010000010000000000000473656564076578616d706c65036f72670000010001");
  ASSERT_TRUE(query);
  auto reply = Ask(*query);
  ASSERT_TRUE(reply);
  // The header reads 1234 8580 0001 0003 0000 0000. The records end in cb007105, c0a80107 and
  // c6336409, the three kUsable addresses in hexadecimal, each with TTL 0000003c.
  EXPECT_EQ(base::HexEncode(*reply),
            "1234858000010003000000000473656564076578616d706c65036f72670000010001"
            "c00c000100010000003c0004cb007105"
            "c00c000100010000003c0004c0a80107"
            "c00c000100010000003c0004c6336409");
}

TEST_F(QueryTest, AnsweredQueries) {
  const Bytes domain_q = Question("seed.example.org");
  // "org." as one label: its text ends with a dot, which goes like a final dot in a name.
  Bytes dotted = {4,   's', 'e', 'e', 'd', 7,   'e', 'x', 'a', 'm', 'p', 'l',
                  'e', 4,   'o', 'r', 'g', '.', 0,   0,   1,   0,   1};
  // The case that uses it sets ARCOUNT 1. The expected reply still has ARCOUNT 0 and is sized
  // without these 11 bytes.
  Bytes opt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};  // EDNS OPT: root, type 41, 4096, no options
  // The four long labels take 64 × 3 + 45 = 237 octets and the domain 18, for 255 in all: the
  // largest name accepted.
  std::string long_ok = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(44, 'd') + ".seed.example.org";  // 255 octets in wire form
  // A 34-byte query followed by 2000 junk bytes makes a 2034-byte datagram.
  Bytes huge = Cat(AQuery(9, "seed.example.org"), Bytes(2000, 0xAB));
  struct Case {
    std::string what;
    Bytes query;
    size_t question_len;
    uint8_t flags2;
    size_t answers;
  };
  const Case cases[] = {
      {"domain, mixed case", AQuery(1, "SEED.example.Org"), domain_q.size(), 0x85, 3},
      {"domain, final dot", Cat(Header(2, 0x01, 1), dotted), dotted.size(), 0x85, 3},
      {"name below the domain", AQuery(3, "a.B.seed.example.org"), Question("a.B.seed.example.org").size(),
       0x85, 3},
      {"name merely ending with the domain's text", AQuery(4, "xseed.example.org"),
       Question("xseed.example.org").size(), 0x81, 0},
      {"parent of the domain", AQuery(5, "example.org"), Question("example.org").size(), 0x81, 0},
      {"another domain", AQuery(6, "other.net"), Question("other.net").size(), 0x81, 0},
      {"root name", AQuery(7, ""), 5, 0x81, 0},
      {"AAAA for the domain", Cat(Header(8, 0x01, 1), Question("seed.example.org", 28)), domain_q.size(),
       0x85, 0},
      {"ANY for the domain", Cat(Header(8, 0x01, 1), Question("seed.example.org", 255)), domain_q.size(),
       0x85, 0},
      {"class not looked at", Cat(Header(8, 0x01, 1), Question("seed.example.org", 1, 3)), domain_q.size(),
       0x85, 3},
      {"RD clear", Cat(Header(10, 0x00, 1), domain_q), domain_q.size(), 0x84, 3},
      {"RD clear, outside the zone", Cat(Header(10, 0x00, 1), Question("other.net")),
       Question("other.net").size(), 0x80, 0},
      {"opcode, AA and TC of the query ignored", Cat(Header(11, 0x7F, 1), domain_q), domain_q.size(), 0x85,
       3},
      {"two questions: the first answered, QDCOUNT 1",
       Cat(Cat(Header(12, 0x01, 2), domain_q), Question("other.net")), domain_q.size(), 0x85, 3},
      {"QDCOUNT 2 with one question", Cat(Header(13, 0x01, 2), domain_q), domain_q.size(), 0x85, 3},
      {"EDNS record not echoed", Cat(Cat(Header(14, 0x01, 1, 0, 0, 1), domain_q), opt), domain_q.size(), 0x85,
       3},
      {"trailing bytes dropped", Cat(AQuery(15, "seed.example.org"), Bytes{1, 2, 3}), domain_q.size(), 0x85,
       3},
      {"datagram over 1500 bytes", huge, domain_q.size(), 0x85, 3},
      {"name of 255 octets", AQuery(16, long_ok), Question(long_ok).size(), 0x85, 3},
  };
  for (const Case& c : cases) {
    auto reply = Ask(c.query);
    // ASSERT ends the loop at the first case that gets no reply, so later cases are not run.
    ASSERT_TRUE(reply.has_value()) << c.what;
    CheckReply(c.query, *reply, c.question_len, c.flags2, c.answers, c.what);
  }
}

TEST_F(QueryTest, MalformedOrUnanswerableGetNoReply) {
  const Bytes hdr = Header(77, 0x01, 1);
  // One more 'd' than long_ok, so the name takes 256 octets and goes over the limit by one.
  std::string long_bad = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                         "." + std::string(45, 'd') + ".seed.example.org";  // 256 octets in wire form
  // 34 bytes in all. "11 bytes" keeps less than the 12-byte header, and "QCLASS cut short" drops
  // only the final byte.
  Bytes full = AQuery(77, "seed.example.org");
  struct Case {
    std::string what;
    Bytes query;
  };
  const Case cases[] = {
      {"empty datagram", {}},
      {"11 bytes", Bytes(full.begin(), full.begin() + 11)},
      {"header only", hdr},
      {"QR set", Cat(Header(77, 0x81, 1), Question("seed.example.org"))},
      {"QR set, reply-shaped", Cat(Header(77, 0x85, 1, 1), Question("seed.example.org"))},
      {"QDCOUNT 0", Cat(Header(77, 0x01, 0), Question("seed.example.org"))},
      {"label cut short", Cat(hdr, Bytes{4, 's', 'e'})},
      {"name without its end", Cat(hdr, Bytes{4, 's', 'e', 'e', 'd'})},
      {"no QTYPE and QCLASS", Cat(hdr, WireName("seed.example.org"))},
      {"QCLASS cut short", Bytes(full.begin(), full.end() - 1)},
      {"compression pointer", Cat(hdr, Bytes{0xC0, 0x0C, 0, 1, 0, 1})},
      {"pointer after a label", Cat(hdr, Bytes{1, 'a', 0xC0, 0x0C, 0, 1, 0, 1})},
      {"reserved label kind 0x40", Cat(hdr, Bytes{0x41, 'a', 0, 0, 1, 0, 1})},
      {"reserved label kind 0x80", Cat(hdr, Bytes{0x81, 'a', 0, 0, 1, 0, 1})},
      {"name over 255 octets", AQuery(77, long_bad)},
  };
  for (const Case& c : cases) ExpectNoReply(c.query, c.what);
}

TEST_F(QueryTest, RepliesComeInArrivalOrder) {
  // All 50 queries are sent before any reply is read, so the check below shows that the replies
  // keep their IDs in send order.
  for (uint16_t id = 1; id <= 50; ++id) client_.Send(running_->port(), AQuery(id, "seed.example.org"));
  for (uint16_t id = 1; id <= 50; ++id) {
    auto reply = client_.Recv();
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_EQ(Get16(*reply, 0), id);
  }
}

// The (TTL, address) pairs of a reply to an A query for `name`, after checking each record's
// fixed fields.
struct Record {
  uint32_t ttl;
  IPv4 addr;
  bool operator==(const Record&) const = default;
};
std::vector<Record> Records(const Bytes& reply, std::string_view name) {
  // Skips the 12-byte header and the question. The question's length is rebuilt from `name`, so
  // this only fits replies to queries that were made with Question(name).
  size_t at = 12 + Question(name).size();
  EXPECT_EQ((reply.size() - at) % 16, 0u);
  EXPECT_EQ(Get16(reply, 6), (reply.size() - at) / 16);
  std::vector<Record> out;
  for (; at + 16 <= reply.size(); at += 16) {
    EXPECT_EQ(Bytes(reply.begin() + at, reply.begin() + at + 6), (Bytes{0xC0, 0x0C, 0, 1, 0, 1}));
    EXPECT_EQ(Get16(reply, at + 10), 4);
    // The TTL is put back together from two 16-bit halves. For example, 0x0000 and 0x003C give 60,
    // and 0x7FFF and 0xFFFF give 2147483647.
    out.push_back({static_cast<uint32_t>(Get16(reply, at + 6)) << 16 | Get16(reply, at + 8),
                   {reply[at + 12], reply[at + 13], reply[at + 14], reply[at + 15]}});
  }
  return out;
}

TEST(QueryLimits, FirstTwelveAlwaysTheSame) {
  FakeSource source;
  std::vector<std::string> addrs;
  std::vector<Record> want;
  for (int i = 1; i <= 20; ++i) {
    addrs.push_back("10.0.0." + std::to_string(i) + ":8338");
    if (i <= 12) want.push_back({60, {10, 0, 0, static_cast<uint8_t>(i)}});
  }
  source.Set(addrs);
  Server s;
  Configure(s, source.Fn());
  Running run(s);
  // The wait needs the size to be exactly 12, so the published list is already cut to MaxAns, not
  // just each reply.
  ASSERT_TRUE(WaitForAnswers(s, 12));
  UdpClient client;
  for (uint16_t id = 1; id <= 3; ++id) {
    client.Send(run.port(), AQuery(id, "seed.example.org"));
    auto reply = client.Recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Records(*reply, "seed.example.org"), want) << "reply " << id;
  }
}

TEST(QueryLimits, MaxAnsAndTTLAsConfigured) {
  FakeSource source;
  source.Set({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  // 2147483647 is the largest TTL that CheckTTL accepts. Each pass builds a fresh Server on the
  // same source.
  for (uint32_t ttl : {300u, 2147483647u}) {
    Server s;
    Configure(s, source.Fn());
    s.TTL = ttl;
    s.MaxAns = 3;
    Running run(s);
    // Four addresses in the source, but only three are published, because MaxAns is 3.
    ASSERT_TRUE(WaitForAnswers(s, 3));
    UdpClient client;
    client.Send(run.port(), AQuery(1, "seed.example.org"));
    auto reply = client.Recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Records(*reply, "seed.example.org"),
              (std::vector<Record>{{ttl, {10, 0, 0, 1}}, {ttl, {10, 0, 0, 2}}, {ttl, {10, 0, 0, 3}}}));
  }
}

}  // namespace
}  // namespace zelk::dnsseed
