// The explorer's routes over a real chain and a real server: statuses, content types, the
// JSON replies byte for byte and the plain-text figures.
#include "explorer/server.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "core/genesis.h"
#include "explorer/explorer_fixture.h"

namespace zelk::explorer {
namespace {

using core::testing::NextBlock;
using core::testing::SignedTransfer;
using testing::DeployNaming;
using testing::ExplorerFixture;
using testing::Reply;
using testing::TestWallet;

// JSON carries no charset; plain text and HTML declare UTF-8.
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Uses the same WriteJson overload the server uses, so expected locations match byte for byte
// without restating their field order.
std::string RefJson(const TxRef& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.str();
}

class ExplorerServerTest : public ExplorerFixture {};

TEST_F(ExplorerServerTest, HealthAndSupplyFigures) {
  Serve();
  Reply r = Get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), kJson);
  // The health reply reports the tip height, and like other JSON replies it ends with a newline.
  EXPECT_EQ(r.body, "{\"height\":0,\"status\":\"ok\"}\n");
  EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));

  Extend(TestWallet(0).Address());
  Extend(TestWallet(1).Address());
  EXPECT_EQ(Get("/healthz").body, "{\"height\":2,\"status\":\"ok\"}\n");

  // Premine 20,000,000 coins plus two rewards of 50; the premine is locked, the rewards circulate.
  struct Case {
    const char* path;
    const char* body;
  } plain[] = {
      {"/api/supply/max", "229999999.76900000"},
      {"/api/supply/total", "20000100.00000000"},
      {"/api/supply/circulating", "100.00000000"},
  };
  // Plain-text figures carry no trailing newline, unlike the JSON replies.
  for (const Case& c : plain) {
    Reply p = Get(c.path);
    EXPECT_EQ(p.status, 200) << c.path;
    EXPECT_EQ(p.headers.Get("Content-Type"), kText) << c.path;
    EXPECT_EQ(p.body, c.body) << c.path;
  }

  Reply s = Get("/api/supply");
  EXPECT_EQ(s.headers.Get("Content-Type"), kJson);
  // Keys come in alphabetical order, with each amount both as flux and as an 8-decimal string:
  // 10,000,000,000 flux is 100.00000000, and 2,000,010,000,000,000 is 20000100.00000000.
  EXPECT_EQ(s.body,
            "{\"circulating_flux\":10000000000,\"circulating_supply\":\"100.00000000\","
            "\"decimals\":8,\"max_flux\":22999999976900000,\"max_supply\":\"229999999.76900000\","
            "\"ticker\":\"ZELK\",\"total_flux\":2000010000000000,"
            "\"total_supply\":\"20000100.00000000\"}\n");
}

TEST_F(ExplorerServerTest, Stats) {
  Serve();
  core::Block b1 = Extend(TestWallet(0).Address());
  Reply r = Get("/api/stats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), kJson);
  // After one block there are 4 + 1 = 5 transactions and a total of 20,000,000 + 50. 520159231 is
  // 0x1f00ffff, the same bits the genesis page shows in hex. The next reward of 5,000,000,000 flux
  // is 50 ZELK.
  EXPECT_EQ(r.body, "{\"circulating_supply\":\"50.00000000\",\"coin\":\"ZelkMint\","
                    "\"difficulty_bits\":520159231,\"height\":1,"
                    "\"max_supply\":\"229999999.76900000\",\"mempool\":2,"
                    "\"next_block_reward\":5000000000,\"peers\":3,\"ticker\":\"ZELK\","
                    "\"tip_hash\":\"" + b1.Hash() + "\",\"total_supply\":\"20000050.00000000\","
                    "\"total_transactions\":5}\n");

  // Absent counting functions count 0.
  auto bare = NewServer(*chain_, ix_, nullptr, nullptr);
  // With null counting functions, the peer and mempool figures read 0 instead of failing.
  EXPECT_EQ(bare->stats().peers, 0);
  EXPECT_EQ(bare->stats().mempool, 0);
}

TEST_F(ExplorerServerTest, BlocksListAndLimits) {
  std::vector<core::Block> blocks{core::GenesisBlock()};
  // Each vector index equals the block's height.
  for (int i = 0; i < 4; ++i) blocks.push_back(Extend(TestWallet(i).Address()));
  // A side branch never shows in the list.
  ASSERT_FALSE(chain_->AddBlock(NextBlock(blocks[3], TestWallet(7).Address(), {.spacing = 31}))
                   ->became_tip);
  Serve();
  auto list = [&](std::initializer_list<int> heights) {
    std::string want = "[";
    // want starts as "[", so its size exceeds 1 only after the first block, and commas go between
    // entries only.
    for (int h : heights) want += (want.size() > 1 ? "," : "") + core::ToJson(blocks[h]);
    return want + "]\n";
  };
  // Zero, negatives, non-numbers and overflow fall back to the default, and 201 is clamped to the
  // cap. With only five blocks on the chain, every case still lists all of them.
  struct Case {
    const char* query;
    std::string body;
  } cases[] = {
      {"", list({4, 3, 2, 1, 0})},
      {"?limit=2", list({4, 3})},
      {"?limit=1", list({4})},
      {"?limit=0", list({4, 3, 2, 1, 0})},
      {"?limit=-3", list({4, 3, 2, 1, 0})},
      {"?limit=-1", list({4, 3, 2, 1, 0})},
      {"?limit=abc", list({4, 3, 2, 1, 0})},
      {"?limit=99999999999999999999", list({4, 3, 2, 1, 0})},
      {"?limit=201", list({4, 3, 2, 1, 0})},
  };
  for (const Case& c : cases) {
    Reply r = Get(std::string("/api/blocks") + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.headers.Get("Content-Type"), kJson);
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST_F(ExplorerServerTest, BlockByHeightOrHash) {
  core::Block genesis = core::GenesisBlock();
  core::Block a1 = Extend(TestWallet(0).Address());
  core::Block a2 = Extend(TestWallet(0).Address());
  core::Block side = NextBlock(a1, TestWallet(1).Address(), {.spacing = 31});
  ASSERT_FALSE(chain_->AddBlock(side)->became_tip);
  Serve();
  // Block replies end with a newline.
  const std::string genesis_json = core::ToJson(genesis) + "\n";
  const std::string not_found = "{\"error\":\"block not found\"}\n";
  // Digit-only ids parse as heights, so "00" and 64 zeros both mean 0. UINT64_MAX parses but no
  // block has that height. One more overflows and is tried as a hash. The side block is found by
  // hash though it is off the best chain. "a%2Fb" decodes to "a/b", and a leading space is not
  // trimmed.
  struct Case {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"0", 200, genesis_json},
      {"00", 200, genesis_json},
      {std::string(64, '0'), 200, genesis_json},  // digits only: a height, 0
      {"2", 200, core::ToJson(a2) + "\n"},
      {"3", 404, not_found},
      {"18446744073709551615", 404, not_found},
      {"18446744073709551616", 404, not_found},  // too large for a height: tried as a hash
      {genesis.Hash(), 200, genesis_json},
      {side.Hash(), 200, core::ToJson(side) + "\n"},
      {std::string(64, 'f'), 404, not_found},
      {"-1", 404, not_found},
      {"a%2Fb", 404, not_found},
      {"%20" + a2.Hash(), 404, not_found},
  };
  for (const Case& c : cases) {
    Reply r = Get("/api/block/" + c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.headers.Get("Content-Type"), kJson) << c.id;
    EXPECT_EQ(r.body, c.body) << c.id;
  }
}

TEST_F(ExplorerServerTest, TransactionWithLocation) {
  core::Block b1 = Extend(TestWallet(0).Address());
  core::Transaction pay = SignedTransfer(TestWallet(0), TestWallet(1).Address(), 1234, 5, 0);
  core::Block b2 = Extend(TestWallet(2).Address(), {.txs = {pay}});
  Serve();

  const core::Transaction& coinbase = b2.transactions[0];
  // The coinbase sits at height 2, index 0, and counts one confirmation at tip 2.
  TxRef tip_ref{coinbase.ID(), b2.Hash(), 2, 0, b2.header.timestamp};
  Reply r = Get("/api/tx/" + coinbase.ID());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), kJson);
  // Keys run confirmations, location, then transaction.
  EXPECT_EQ(r.body, "{\"confirmations\":1,\"location\":" + RefJson(tip_ref) +
                        ",\"transaction\":" + core::ToJson(coinbase) + "}\n");

  core::Block b3 = Extend(TestWallet(2).Address());
  // After b3 the payment's block has 2 confirmations; the payment sits at index 1.
  TxRef pay_ref{pay.ID(), b2.Hash(), 2, 1, b2.header.timestamp};
  EXPECT_EQ(Get("/api/tx/" + pay.ID()).body, "{\"confirmations\":2,\"location\":" +
                                                 RefJson(pay_ref) + ",\"transaction\":" +
                                                 core::ToJson(pay) + "}\n");

  // 64 zeros, a decoded "x/y" and a block hash are none of them transaction ids.
  for (const std::string& id : std::vector<std::string>{std::string(64, '0'), "x%2Fy", b1.Hash()}) {
    Reply miss = Get("/api/tx/" + id);
    EXPECT_EQ(miss.status, 404) << id;
    EXPECT_EQ(miss.body, "{\"error\":\"transaction not found\"}\n") << id;
  }
}

TEST_F(ExplorerServerTest, Address) {
  auto w0 = TestWallet(0), w1 = TestWallet(1), w3 = TestWallet(3);
  core::Block b1 = Extend(w0.Address());
  core::Transaction pay = SignedTransfer(w0, w1.Address(), 1000, 0, 0);
  // A contract operation naming w3 as its recipient moves nothing to it.
  core::Transaction deploy = DeployNaming(w0, "named", w3.Address(), 1);
  core::Block b2 = Extend(w1.Address(), {.txs = {pay, deploy}});
  Serve();

  // Being named by the deploy does not list it among w3's transactions either: the history stays
  // empty with a count of 0.
  Reply fresh = Get("/api/address/" + w3.Address());
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.headers.Get("Content-Type"), kJson);
  EXPECT_EQ(fresh.body, "{\"address\":\"" + w3.Address() +
                            "\",\"balance\":0,\"balance_zelk\":\"0.00000000\",\"nonce\":0,"
                            "\"transactions\":[],\"tx_count\":0}\n");

  TxRef deploy_ref{deploy.ID(), b2.Hash(), 2, 2, b2.header.timestamp};
  TxRef pay_ref{pay.ID(), b2.Hash(), 2, 1, b2.header.timestamp};
  TxRef mined_ref{b1.transactions[0].ID(), b1.Hash(), 1, 0, b1.header.timestamp};
  Reply sender = Get("/api/address/" + w0.Address());
  // 5,000,000,000 − 1,000 = 4,999,999,000 flux, since the fee is 0 and the deploy takes nothing.
  // Nonce 2 follows the two sends. The list runs newest first: the deploy (index 2), the payment
  // (index 1), then b1's coinbase.
  EXPECT_EQ(sender.body, "{\"address\":\"" + w0.Address() +
                             "\",\"balance\":4999999000,\"balance_zelk\":\"49.99999000\","
                             "\"nonce\":2,\"transactions\":[" +
                             RefJson(deploy_ref) + "," + RefJson(pay_ref) + "," +
                             RefJson(mined_ref) + "],\"tx_count\":3}\n");

  // Short text, a decoded slash, a leading space and a valid address with an extra character are
  // all refused with 400.
  for (const std::string& bad : std::vector<std::string>{"xyz", "a%2Fb", "%20" + w0.Address(), w0.Address() + "x"}) {
    Reply r = Get("/api/address/" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"invalid address\"}\n") << bad;
  }
}

TEST_F(ExplorerServerTest, RichList) {
  Serve();
  Reply r = Get("/api/richlist");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), kJson);
  const auto& g = core::GenesisAllocations;
  // Rich-list rows use capitalised keys in the order Rank, Address, BalanceFlux, Pct, Label,
  // unlike the other replies.
  auto row = [](int rank, std::string_view addr, std::string_view bal, std::string_view pct,
                std::string_view label) {
    return "{\"Rank\":" + std::to_string(rank) + ",\"Address\":\"" + std::string(addr) +
           "\",\"BalanceFlux\":" + std::string(bal) + ",\"Pct\":" + std::string(pct) +
           ",\"Label\":\"" + std::string(label) + "\"}";
  };
  // 1,000,000,000,000,000 flux is 10,000,000 ZELK, and Pct is a bare number.
  std::string first = row(1, g[0].address, "1000000000000000", "50", "Treasury Reserve");
  std::string dev = "Development Fund", eco = "Ecosystem \\u0026 Community";
  // The two equal holders may come in either order.
  std::string order1 = "[" + first + "," + row(2, g[1].address, "500000000000000", "25", dev) +
                       "," + row(3, g[2].address, "500000000000000", "25", eco) + "]\n";
  std::string order2 = "[" + first + "," + row(2, g[2].address, "500000000000000", "25", eco) +
                       "," + row(3, g[1].address, "500000000000000", "25", dev) + "]\n";
  EXPECT_TRUE(r.body == order1 || r.body == order2) << r.body;
  // limit=1 keeps only the top row. -1 falls back to the default, matching the unlimited reply.
  EXPECT_EQ(Get("/api/richlist?limit=1").body, "[" + first + "]\n");
  EXPECT_EQ(Get("/api/richlist?limit=-1").body, r.body);

  // A miner who spent everything has an account of balance 0: never listed.
  auto w0 = TestWallet(0), w1 = TestWallet(1);
  Extend(w0.Address());
  // w0 sends its whole 5,000,000,000 reward at fee 0 in a block mined by w1. That leaves w0 at 0
  // and w1 with 50 + 50 = 10,000,000,000 flux.
  Extend(w1.Address(), {.txs = {SignedTransfer(w0, w1.Address(), 5'000'000'000, 0, 0)}});
  std::vector<richRow> rows = server_->richlist(1000);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].address, w1.Address());
  EXPECT_EQ(rows[3].balance_flux, 10'000'000'000u);
  EXPECT_EQ(rows[3].label, "");
  // Rank 4 follows the three genesis holders, and w1 has no label.
  EXPECT_EQ(rows[3].rank, 4);
  // Nonce 1 shows that w0's account exists, yet its zero balance keeps it off the list.
  EXPECT_EQ(chain_->Account(w0.Address()).nonce, 1u);
  EXPECT_EQ(Get("/api/richlist").body.find(w0.Address()), std::string::npos);
}

TEST_F(ExplorerServerTest, Search) {
  core::Block b1 = Extend(TestWallet(0).Address());
  Serve();
  struct Case {
    std::string query;
    // Each hit answers 303 with a Location and a "See Other" link. An empty query goes to "/".
    // Digits are kept verbatim, as in "0001". An address never seen still routes to its page.
    std::string location;
  } cases[] = {
      {"", "/"},
      {"?q=", "/"},
      {"?q=1", "/block/1"},
      {"?q=0001", "/block/0001"},
      {"?q=" + b1.Hash(), "/block/" + b1.Hash()},
      {"?q=" + b1.transactions[0].ID(), "/tx/" + b1.transactions[0].ID()},
      {"?q=" + TestWallet(4).Address(), "/address/" + TestWallet(4).Address()},
  };
  for (const Case& c : cases) {
    Reply r = Get("/search" + c.query);
    EXPECT_EQ(r.status, 303) << c.query;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.query;
    EXPECT_NE(r.body.find("<a href=\"" + c.location + "\">See Other</a>"), std::string::npos);
  }

  // No trimming: a leading or trailing space matches nothing.
  for (const std::string& q : std::vector<std::string>{"%201", "1+", "2", "nothing", "%20" + TestWallet(4).Address()}) {
    // "%201" decodes to " 1", and "1+" to "1 ". "2" is all digits, but no block 2 exists.
    Reply r = Get("/search?q=" + q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(r.headers.Get("Content-Type"), kHtml);
    EXPECT_NE(r.body.find("<h1>Not found</h1>"), std::string::npos);
  }
  // The message repeats the decoded query verbatim, hence the double space.
  EXPECT_NE(Get("/search?q=%201").body.find("No block, transaction, or address matches  1</p>"),
            std::string::npos);
  EXPECT_NE(Get("/search?q=1+").body.find("No block, transaction, or address matches 1 </p>"),
            std::string::npos);
}

TEST_F(ExplorerServerTest, RouterReplies) {
  Serve();
  // Every route answers HEAD with GET's headers and no body.
  const char* routes[] = {"/",           "/block/0",       "/tx/x",          "/address/x",
                          "/richlist",   "/search?q=zz",   "/api/stats",     "/api/blocks",
                          "/api/block/0", "/api/tx/x",     "/api/address/x", "/api/richlist",
                          "/api/supply", "/api/supply/max", "/api/supply/total",
                          "/api/supply/circulating", "/healthz"};
  // For each route, HEAD must match GET's status and content type. POST gets 405 with an Allow
  // header naming GET and HEAD.
  for (const char* path : routes) {
    Reply get = Get(path);
    Reply head = Get(path, "HEAD");
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_EQ(head.headers.Get("Content-Type"), get.headers.Get("Content-Type")) << path;
    EXPECT_FALSE(get.headers.Has("Access-Control-Allow-Origin")) << path;
    Reply post = Get(path, "POST");
    EXPECT_EQ(post.status, 405) << path;
    EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD") << path;
  }
  // There is no prefix matching and no trailing-slash leniency: each of these paths answers the
  // plain 404 body.
  for (const char* path : {"/nope", "/api", "/block/", "/api/supply/max/x", "/api/stats/"}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(ExplorerServerTest, ConfirmationsOffTheBestChain) {
  core::Block a1 = Extend(TestWallet(0).Address());
  core::Block a2 = Extend(TestWallet(0).Address());
  core::Block side = NextBlock(a1, TestWallet(1).Address(), {.spacing = 31});
  ASSERT_FALSE(chain_->AddBlock(side)->became_tip);
  Serve();
  // The values fit tip height − height + 1 when the hash is the best-chain block at that height:
  // 2−2+1 = 1 and 2−1+1 = 2. The side block shares height 2 but not the hash, so it gets 0.
  // Heights above the tip, up to UINT64_MAX, give 0 rather than wrapping.
  EXPECT_EQ(server_->confirmations(2, a2.Hash()), 1u);
  EXPECT_EQ(server_->confirmations(1, a1.Hash()), 2u);
  EXPECT_EQ(server_->confirmations(2, side.Hash()), 0u);
  EXPECT_EQ(server_->confirmations(3, a2.Hash()), 0u);
  EXPECT_EQ(server_->confirmations(UINT64_MAX, a2.Hash()), 0u);
}

}  // namespace
}  // namespace zelk::explorer
