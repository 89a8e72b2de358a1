/*
 * Tests the message codec: the exact JSON bodies that outgoing messages encode to, which inbound
 * payloads each Decode function accepts or rejects, the field values that decoding yields, and how
 * MempoolBody cuts a transaction list to a byte limit. Each inbound body first goes through
 * ParseBody by way of Parsed, then through the decoder for its type. The mempool checks build
 * their expected bytes by hand from a fixed head, one transaction's JSON and the closing "]}}".
 */
#include "p2p/message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/transaction.h"

namespace zelk::p2p {
namespace {

// Parses a body and records a failure if it does not parse; it then returns an empty Inbound, so
// the test goes on to its decoder check.
Inbound Parsed(std::string_view body) {
  auto m = ParseBody(std::string(body));
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Inbound{};
}

TEST(MessageTest, BodiesOfOutgoingMessages) {
  EXPECT_EQ(Body(Message{"getpeers", std::string(kEmptyPayload)}),
            R"({"type":"getpeers","payload":{}})");
  EXPECT_EQ(Body(Message{"getmempool", std::string(kEmptyPayload)}),
            R"({"type":"getmempool","payload":{}})");
  EXPECT_EQ(Body(Encode(kHello, HelloPayload{1, 7, ":8338", "0123456789abcdef"})),
            R"({"type":"hello","payload":{"version":1,"height":7,"listen_addr":":8338",)"
            R"("node_id":"0123456789abcdef"}})");
  // With found false and a null block, the payload carries no block member at all.
  EXPECT_EQ(Body(Encode(kBlock, BlockPayload{false, nullptr})),
            R"({"type":"block","payload":{"found":false}})");
  // The largest uint64 value is written in full digits, not as a floating-point number.
  EXPECT_EQ(Body(Encode(kGetBlock, GetBlockPayload{18446744073709551615u})),
            R"({"type":"getblock","payload":{"height":18446744073709551615}})");
  EXPECT_EQ(Body(Encode(kPeers, PeersPayload{{"a:1", "<b>:2"}})),
            R"({"type":"peers","payload":{"addrs":["a:1","\u003cb\u003e:2"]}})");
  EXPECT_EQ(Body(Encode(kPeers, PeersPayload{})), R"({"type":"peers","payload":{"addrs":[]}})");
  EXPECT_EQ(Body(Encode(kMempool, MemPoolPayload{})), R"({"type":"mempool","payload":{"txs":[]}})");
}

TEST(MessageTest, PayloadsThatDoNotFitTheirRecord) {
  struct Case {
    const char* body;
    bool fits;
  };
  // Unknown members and a null payload fit. A missing payload, wrong JSON types, and negative,
  // fractional or out-of-range numbers do not: 4294967296 is 2^32, one past the largest uint32.
  const Case hello_cases[] = {
      {R"({"type":"hello","payload":{"version":1,"height":2,"listen_addr":"h:1","node_id":"x"}})",
       true},
      {R"({"type":"hello","payload":{"node_id":"x","extra":[1,2]}})", true},
      {R"({"type":"hello","payload":null})", true},
      {R"({"type":"hello"})", false},
      {R"({"type":"hello","payload":[]})", false},
      {R"({"type":"hello","payload":"x"})", false},
      {R"({"type":"hello","payload":{"height":"2"}})", false},
      {R"({"type":"hello","payload":{"height":-1}})", false},
      {R"({"type":"hello","payload":{"height":1.5}})", false},
      {R"({"type":"hello","payload":{"version":4294967296}})", false},
      {R"({"type":"hello","payload":{"node_id":7}})", false},
  };
  for (const Case& c : hello_cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DecodeHello(Parsed(c.body)).has_value(), c.fits);
  }
  // A height of 2^64 is one past the largest uint64. Null entries in addrs fit, while numbers do
  // not.
  const Case other_cases[] = {
      {R"({"type":"getblock","payload":{"height":18446744073709551616}})", false},
      {R"({"type":"peers","payload":{"addrs":["a:1",null]}})", true},
      {R"({"type":"peers","payload":{"addrs":["a:1",2]}})", false},
      {R"({"type":"peers","payload":{"addrs":"a:1"}})", false},
      {R"({"type":"block","payload":{"found":"yes"}})", false},
      {R"({"type":"block","payload":{"found":true,"block":[]}})", false},
      {R"({"type":"newblock","payload":{"block":{"header":{"height":"x"}}}})", false},
      {R"({"type":"newtx","payload":{"tx":{"amount":-5}}})", false},
      {R"({"type":"mempool","payload":{"txs":[null,{"fee":"1"}]}})", false},
      {R"({"type":"mempool","payload":{"txs":{}}})", false},
  };
  for (const Case& c : other_cases) {
    SCOPED_TRACE(c.body);
    Inbound m = Parsed(c.body);
    // Each case is checked by the decoder for its own type; a type with no branch here would leave
    // fits false.
    bool fits = false;
    if (m.type == "getblock") fits = DecodeGetBlock(m).has_value();
    if (m.type == "peers") fits = DecodePeers(m).has_value();
    if (m.type == "block") fits = DecodeBlock(m).has_value();
    if (m.type == "newblock") fits = DecodeNewBlock(m).has_value();
    if (m.type == "newtx") fits = DecodeNewTx(m).has_value();
    if (m.type == "mempool") fits = DecodeMempool(m).has_value();
    EXPECT_EQ(fits, c.fits);
  }
}

TEST(MessageTest, DecodedRecords) {
  auto hello = DecodeHello(Parsed(
      R"({"type":"hello","payload":{"version":9,"height":12,"listen_addr":":8338","node_id":"ab"}})"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->version, 9u);
  EXPECT_EQ(hello->height, 12u);
  EXPECT_EQ(hello->listen_addr, ":8338");
  EXPECT_EQ(hello->node_id, "ab");

  // found true with a null block still decodes, and the block pointer stays null.
  auto missing = DecodeBlock(Parsed(R"({"type":"block","payload":{"found":true,"block":null}})"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->found);
  EXPECT_EQ(missing->block, nullptr);

  // The null entry in txs is dropped, so one record remains, and the unknown "padding" member is
  // ignored.
  auto pool = DecodeMempool(Parsed(
      R"({"type":"mempool","payload":{"txs":[null,{"from":"a","to":"b","amount":5,"fee":1,"padding":"zzz"}]}})"));
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->txs.size(), 1u);
  EXPECT_EQ(pool->txs[0]->amount, 5u);
  // Encoding works from the fields, so the unknown member is gone.
  EXPECT_EQ(PayloadJson(NewTxPayload{pool->txs[0]}).find("padding"), std::string::npos);
}

// Builds a shared transaction with only from, to and fee set; the other fields keep their
// defaults, which the zeros and empty strings in the expected JSON below match.
std::shared_ptr<const core::Transaction> Tx(uint64_t fee, size_t to_len) {
  core::Transaction tx;
  tx.from = "f";
  tx.to = std::string(to_len, 't');
  tx.fee = fee;
  return std::make_shared<const core::Transaction>(tx);
}

TEST(MessageTest, MempoolReplyIsCutToWhatFits) {
  // The fees are already in descending order, so the cut keeps a prefix of this list.
  std::vector<std::shared_ptr<const core::Transaction>> txs = {Tx(9, 1), Tx(5, 1), Tx(1, 1)};
  const std::string one =
      R"({"from":"f","to":"t","amount":0,"fee":9,"nonce":0,"timestamp":0,"pubkey":"","signature":""})";
  const std::string head = R"({"type":"mempool","payload":{"txs":[)";
  size_t included = 0;
  // With the full message limit, all three transactions fit, and the body equals the plain
  // encoding.
  std::string whole = MempoolBody(txs, kMaxMessageBytes, &included);
  EXPECT_EQ(included, 3u);
  EXPECT_EQ(whole, Body(Encode(kMempool, MemPoolPayload{txs})));

  // Room for exactly one transaction: the highest-paying one goes.
  size_t limit = head.size() + one.size() + 3;
  // The limit is the head, plus one transaction, plus the 3 bytes of "]}}". Only the fee 9
  // transaction fits, exactly.
  std::string cut = MempoolBody(txs, limit, &included);
  EXPECT_EQ(included, 1u);
  EXPECT_EQ(cut, head + one + "]}}");
  EXPECT_LE(cut.size(), limit);
  // One byte less: none fits, and the reply is still a well-formed empty list.
  cut = MempoolBody(txs, limit - 1, &included);
  EXPECT_EQ(included, 0u);
  EXPECT_EQ(cut, head + "]}}");

  // A pool far beyond the limit still gives a frame within it.
  std::vector<std::shared_ptr<const core::Transaction>> big;
  // Forty transactions, with fees 100 down to 61 and a 5,000-byte recipient each.
  for (int i = 0; i < 40; ++i) big.push_back(Tx(100 - i, 5'000));
  std::string body = MempoolBody(big, 100'000, &included);
  EXPECT_LE(body.size(), 100'000u);
  // 36 bytes of head, 3 of tail, 5,091 or 5,092 per transaction and commas between: 19 fit.
  EXPECT_EQ(included, 19u);
  auto parsed = DecodeMempool(Parsed(body));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->txs.size(), included);
  // The kept fees run from 100 downward, so the last of 19 has fee 100 - 19 + 1 = 82.
  EXPECT_EQ(parsed->txs.back()->fee, 100 - included + 1);
}

}  // namespace
}  // namespace zelk::p2p
