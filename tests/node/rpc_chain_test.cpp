// The chain routes over real sockets against a real node: exact statuses and bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "core/genesis.h"
#include "core/pow.h"
#include "node/miner.h"
#include "rpc_fixture.h"
#include "zelkscript/compile.h"
#include "zelkscript/templates.h"

namespace zelk::node::testing {
namespace {

using core::testing::Solve;

// Quotes a reason the way the server does, so expected bodies match even for the empty string.
std::string Quoted(std::string_view s) { return base::JsonString(s); }

// The genesis target 0x0000ffff followed by 56 zero digits, worked by hand from 0x1f00ffff.
constexpr char kEasiestTarget[] =
    "0000ffff00000000000000000000000000000000000000000000000000000000";

TEST(RpcChain, StatusHealthPeersSupplyAndMempoolOnAFreshChain) {
  TestNode t;
  ASSERT_TRUE(t.Start());
  const std::string genesis = core::GenesisBlock().Hash();
  ASSERT_EQ(t.node->Chain->Tip()->Hash(), genesis);
  // difficulty_bits 520159231 is 0x1f00ffff in decimal. next_block_reward 5000000000 is 50 coins
  // at the 8 decimals shown by /supply.
  ExpectJson(t.Get("/status"), 200,
             R"({"coin":"ZelkMint","ticker":"ZELK","height":0,"tip_hash":")" + genesis +
                 R"(","difficulty_bits":520159231,"peers":0,"mempool_size":0,)"
                 R"("next_block_reward":5000000000,"mining":false,"hashes":0})");
  ExpectJson(t.Get("/healthz"), 200, R"({"height":0,"peers":0,"status":"ok"})");
  ExpectJson(t.Get("/peers"), 200, R"({"connected":[],"count":0,"known":[]})");
  ExpectJson(t.Get("/mempool"), 200, R"({"size":0,"transactions":[]})");
  // Nothing beyond genesis is mined, so circulating figures are 0. The locked 2000000000000000
  // flux is total_supply 20000000 times 10^8, and max_flux 22999999976900000 divided by 10^8 gives
  // max_supply 229999999.769.
  ExpectJson(t.Get("/supply"), 200,
             R"({"circulating_flux":0,"circulating_supply":0,"decimals":8,)"
             R"("locked_flux":2000000000000000,"max_flux":22999999976900000,)"
             R"("max_supply":229999999.769,"ticker":"ZELK","total_flux":2000000000000000,)"
             R"("total_supply":20000000})");
}

TEST(RpcChain, StatusOfAMiningNodeNamesItsMiner) {
  TestNode t;
  const std::string miner = TestWallet(7).Address();
  t.cfg.Mine = true;
  t.cfg.MinerAddr = miner;
  t.cfg.MinerCPUs = 1;
  ASSERT_TRUE(t.Start());
  // The counter shows the miner's first step once its worker has begun.
  Reply r;
  nlohmann::json v;
  // The status is polled until the counter reaches 65,536 because the worker starts
  // asynchronously. Each poll keeps the last reply for the failure message.
  ASSERT_TRUE(WaitFor([&] {
    r = t.Get("/status");
    v = nlohmann::json::parse(r.body, nullptr, false);
    return v.is_object() && v["hashes"].get<uint64_t>() >= 65'536;
  })) << r.body;
  EXPECT_EQ(v["mining"], true);
  EXPECT_EQ(v["miner_address"], miner);
  // Parsed JSON does not keep key order, so the raw text is checked to end with hashes followed by
  // miner_address, the field a mining node adds.
  EXPECT_TRUE(r.body.ends_with(",\"hashes\":" + std::to_string(v["hashes"].get<uint64_t>()) +
                               ",\"miner_address\":\"" + miner + "\"}\n"))
      << r.body;
  // The single worker is stopped explicitly before the test ends.
  t.node->Miner->Stop();
}

TEST(RpcChain, PeersListTheOtherNode) {
  NodePair pair;
  ASSERT_TRUE(pair.Start());
  TestNode& a = pair.a;
  TestNode& b = pair.b;
  Reply peers = b.Get("/peers");
  ASSERT_EQ(peers.status, 200);
  auto v = nlohmann::json::parse(peers.body);
  EXPECT_EQ(v["count"], 1);
  EXPECT_EQ(v["connected"].size(), 1u) << peers.body;
  // b lists a's peer listening address among its known peers. The raw-text check pins connected as
  // the first key.
  EXPECT_NE(std::find(v["known"].begin(), v["known"].end(), a.node->P2P->BoundAddr()), v["known"].end())
      << peers.body;
  EXPECT_TRUE(peers.body.starts_with("{\"connected\":[")) << peers.body;
  // One connection counts as one peer in the health reply, and with nothing mined the height stays
  // 0.
  ExpectJson(b.Get("/healthz"), 200, R"({"height":0,"peers":1,"status":"ok"})");
}

// A node whose first block paid 50 coins to wallet 0.
class FundedNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.Start());
    block1_ = t_.Mine(w0_.Address());
  }

  core::Transaction Transfer(const wallet::Wallet& from, const wallet::Wallet& to, uint64_t amount,
                             uint64_t fee, uint64_t nonce) {
    return SignedTransfer(from, to.Address(), amount, fee, nonce);
  }

  TestNode t_;
  wallet::Wallet w0_ = TestWallet(0);
  wallet::Wallet w1_ = TestWallet(1);
  wallet::Wallet w2_ = TestWallet(2);
  core::Block block1_;
};

TEST_F(FundedNode, BalanceAndAccount) {
  // A missing parameter and an empty value are refused alike, and an extra parameter does not
  // change that.
  for (const char* target : {"/balance", "/balance?address=", "/account", "/account?address=&x=1"}) {
    SCOPED_TRACE(target);
    ExpectJson(t_.Get(target), 400, R"({"error":"missing address parameter"})");
  }
  const std::string a0 = w0_.Address();
  // The 5000000000 flux is block 1's coinbase. balance_zelk divides by 10^8, giving 50.
  ExpectJson(t_.Get("/balance?address=" + a0), 200,
             "{\"address\":\"" + a0 + "\",\"balance\":5000000000,\"balance_zelk\":50,\"nonce\":0}");
  ExpectJson(t_.Get("/account?address=" + a0), 200, R"({"balance":5000000000,"nonce":0})");
  // Addresses are not checked: an unknown text has an empty account.
  ExpectJson(t_.Get("/balance?address=nobody"), 200,
             R"({"address":"nobody","balance":0,"balance_zelk":0,"nonce":0})");
  ExpectJson(t_.Get("/account?address=nobody"), 200, R"({"balance":0,"nonce":0})");

  core::Transaction tx = Transfer(w0_, w1_, 150'000'000, 1000, 0);
  ASSERT_TRUE(t_.node->SubmitTransaction(tx));
  t_.Mine(w2_.Address(), {tx});
  const std::string a1 = w1_.Address();
  // 150000000 / 10^8 = 1.5. Wallet 1 has only received, so its nonce stays 0.
  ExpectJson(t_.Get("/balance?address=" + a1), 200,
             "{\"address\":\"" + a1 + "\",\"balance\":150000000,\"balance_zelk\":1.5,\"nonce\":0}");
  // 5000000000 minus the 150000000 sent and the 1000 fee leaves 4849999000, and the spend moves
  // wallet 0's nonce to 1.
  ExpectJson(t_.Get("/account?address=" + a0), 200, R"({"balance":4849999000,"nonce":1})");
}

TEST_F(FundedNode, BlockByHashHeightOrTip) {
  core::Block block2 = t_.Mine(w0_.Address());
  // A side branch: another child of block 1, equal work, so the tip stays.
  core::Block side = NextBlock(block1_, w1_.Address(), {.spacing = 31});
  ASSERT_TRUE(t_.node->SubmitWork(side));
  ASSERT_EQ(t_.node->Chain->Tip()->Hash(), block2.Hash());

  const std::string b1 = core::ToJson(block1_);
  const std::string b2 = core::ToJson(block2);
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // An empty hash falls back to the height, and an empty height falls back to the tip. A height is
  // read from its leading digits after blanks, so "1abc" and "0001" both find block 1, and a hash
  // wins over a height. A well-formed but absent height or hash gives 404. An explicit sign (%2B),
  // no digits, or a value past 18446744073709551615 (the largest uint64) gives 400.
  const std::vector<Case> cases = {
      {"", 200, b2},
      {"?hash=", 200, b2},
      {"?hash=&height=", 200, b2},
      {"?height=1", 200, b1},
      {"?height=1abc", 200, b1},
      {"?height=%20%201", 200, b1},
      {"?height=0001", 200, b1},
      {"?height=2", 200, b2},
      {"?hash=" + side.Hash(), 200, core::ToJson(side)},
      {"?hash=" + block1_.Hash() + "&height=2", 200, b1},
      {"?height=3", 404, R"({"error":"block not found"})"},
      {"?height=18446744073709551615", 404, R"({"error":"block not found"})"},
      {"?hash=00ff", 404, R"({"error":"block not found"})"},
      {"?height=-1", 400, R"({"error":"invalid height"})"},
      {"?height=%2B1", 400, R"({"error":"invalid height"})"},
      {"?height=+1", 200, b1},  // "+" in a query is a blank
      {"?height=abc", 400, R"({"error":"invalid height"})"},
      {"?height=%20", 400, R"({"error":"invalid height"})"},
      {"?height=18446744073709551616", 400, R"({"error":"invalid height"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ExpectJson(t_.Get("/block" + c.query), c.status, c.body);
  }
}

TEST_F(FundedNode, TxAndSendAdmitRelayAndList) {
  core::Transaction tx = Transfer(w0_, w1_, 1000, 10, 0);
  // The listing is kept between reads, never past a change of the pool.
  ExpectJson(t_.Get("/mempool"), 200, R"({"size":0,"transactions":[]})");
  ExpectJson(t_.Post("/tx", core::ToJson(tx)), 200,
             R"({"status":"accepted","txid":")" + tx.ID() + "\"}");
  ExpectJson(t_.Get("/mempool"), 200, "{\"size\":1,\"transactions\":[" + core::ToJson(tx) + "]}");
  // The mempool's refusals come back unchanged.
  ExpectJson(t_.Post("/send", core::ToJson(tx)), 400, R"({"error":"core: transaction already in mempool"})");
  ExpectJson(t_.Post("/send", core::ToJson(Transfer(w1_, w0_, 1, 1, 0))), 400,
             R"({"error":"core: insufficient funds"})");
  core::Transaction coinbase = block1_.transactions[0];
  ExpectJson(t_.Post("/tx", core::ToJson(coinbase)), 400,
             R"({"error":"core: cannot submit coinbase to mempool"})");
  // Nonce 1 follows the pending nonce-0 transfer, so the pool admits it alongside the first,
  // giving size 2.
  core::Transaction next = Transfer(w0_, w2_, 5, 1, 1);
  ExpectJson(t_.Post("/send", core::ToJson(next)), 200,
             R"({"status":"accepted","txid":")" + next.ID() + "\"}");
  EXPECT_EQ(t_.node->Mempool->Size(), 2u);
}

TEST_F(FundedNode, VerifyChecksWithoutAdmitting) {
  core::Transaction spent = Transfer(w0_, w1_, 150'000'000, 0, 0);
  t_.Mine(w2_.Address(), {spent});  // wallet 0 at nonce 1, wallet 1 holds 1.5 coins

  core::Transaction coinbase;
  coinbase.from = std::string(core::kCoinbaseSender);
  // Changing the amount after signing leaves a signature that no longer matches. Verify's own
  // message is what /verify must return.
  core::Transaction forged = Transfer(w0_, w1_, 1, 1, 1);
  forged.amount = 2;
  auto forged_error = forged.Verify();
  ASSERT_FALSE(forged_error);
  core::Transaction fund;
  fund.from = w0_.Address();
  fund.nonce = 1;
  fund.amount = 5;
  // This funds a contract id that was never deployed, and CanApply against the chain supplies the
  // refusal text expected below.
  fund.op = core::ContractOp{"fund", "nope", std::nullopt, ""};
  ASSERT_TRUE(fund.Sign(w0_));
  auto fund_error = t_.node->Chain->CanApply(fund, 2'000'000'000);
  ASSERT_FALSE(fund_error);
  core::Transaction deploy;
  deploy.from = w0_.Address();
  deploy.nonce = 1;
  // A deploy of the first template at wallet 0's next nonce, expected to apply cleanly.
  deploy.op = core::ContractOp{"deploy", "", zelkscript::Templates()[0].Build(w0_.Address(), 1), ""};
  ASSERT_TRUE(deploy.Sign(w0_));

  struct Case {
    const char* name;
    core::Transaction tx;
    bool valid;
    std::string reason;
  };
  // A nonce below the account's is invalid. One above it is reported valid with a gap reason
  // before funds are checked, which is why a 999999999 transfer from wallet 1's 150000000 still
  // passes. At the current nonce, amount plus fee must not exceed the balance: 150000000 + 1 fails
  // by one, while 149999999 + 1 fits exactly.
  const std::vector<Case> cases = {
      {"coinbase", coinbase, false, "coinbase transactions cannot be submitted"},
      {"bad signature", forged, false, forged_error.error().message()},
      {"nonce used", Transfer(w0_, w1_, 1, 1, 0), false, "nonce too low: account at 1, tx 0"},
      {"nonce gap", Transfer(w0_, w1_, 1, 1, 3), true,
       "valid but not yet spendable: nonce gap (account at 1, tx 3)"},
      {"gap skips funds", Transfer(w1_, w0_, 999'999'999, 1, 2), true,
       "valid but not yet spendable: nonce gap (account at 0, tx 2)"},
      {"short of funds", Transfer(w1_, w0_, 150'000'000, 1, 0), false,
       "insufficient funds: balance 150000000, need 150000001"},
      {"exact funds", Transfer(w1_, w0_, 149'999'999, 1, 0), true, ""},
      {"contract op refused", fund, false, fund_error.error().message()},
      {"contract op applies", deploy, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJson(t_.Post("/verify", core::ToJson(c.tx)), 200,
               "{\"reason\":" + Quoted(c.reason) + ",\"txid\":\"" + c.tx.ID() +
                   "\",\"valid\":" + (c.valid ? "true" : "false") + "}");
  }
  // /verify answered every case without putting anything in the pool.
  EXPECT_EQ(t_.node->Mempool->Size(), 0u);
}

TEST_F(FundedNode, GetWorkIssuesCandidatesAndSubmitWorkTakesThem) {
  struct BadAddress {
    const char* query;
    const char* error;
  };
  // The address is percent-decoded and quoted with escapes in the node's message, and the JSON
  // body escapes those escapes again. A newline and quote decoded from %0A and %22 therefore
  // appear as \\n and \\\" in the raw body.
  const BadAddress bad[] = {
      {"", R"(node: invalid miner address \"\")"},
      {"?address=", R"(node: invalid miner address \"\")"},
      {"?address=abc", R"(node: invalid miner address \"abc\")"},
      {"?address=a%0Ab%22", R"(node: invalid miner address \"a\\nb\\\"\")"},
  };
  for (const BadAddress& c : bad) {
    SCOPED_TRACE(c.query);
    ExpectJson(t_.Get(std::string("/getwork") + c.query), 400,
               std::string("{\"error\":\"") + c.error + "\"}");
  }

  core::Transaction tx = Transfer(w0_, w1_, 1000, 7, 0);
  ASSERT_TRUE(t_.node->SubmitTransaction(tx));
  const std::string payee = w2_.Address();
  Reply r = t_.Get("/getwork?address=" + payee);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("{\"block\":{\"header\":{")) << r.body;
  // The raw text pins the key order block, target, bits, height. The bits are still the easiest
  // ones at height 2.
  EXPECT_TRUE(r.body.ends_with(std::string(",\"target\":\"") + kEasiestTarget +
                               "\",\"bits\":520159231,\"height\":2}\n"))
      << r.body;
  auto v = nlohmann::json::parse(r.body);
  auto work = core::BlockFromFirstJson(v["block"].dump());
  ASSERT_TRUE(work) << work.error().message();
  EXPECT_EQ(work->header.prev_hash, block1_.Hash());
  EXPECT_EQ(work->header.height, 2u);
  EXPECT_EQ(work->header.nonce, 0u);
  ASSERT_EQ(work->transactions.size(), 2u);
  EXPECT_TRUE(work->transactions[0].IsCoinbase());
  EXPECT_EQ(work->transactions[0].to, payee);
  // The coinbase pays the 5000000000 reward plus the pending transfer's fee of 7, giving
  // 5000000007.
  EXPECT_EQ(work->transactions[0].amount, 5'000'000'007u);
  EXPECT_EQ(work->transactions[1], tx);

  // Work that fails its proof is refused before the chain sees it.
  core::Block unsolved = *work;
  Solve(unsolved);
  // Stepping the nonce from a solved value until the proof fails gives work that is certainly
  // unsolved.
  do ++unsolved.header.nonce;
  while (core::CheckProofOfWork(unsolved.header));
  ExpectJson(t_.Post("/submitwork", core::ToJson(unsolved)), 400,
             R"({"error":"core: invalid proof of work"})");

  core::Block solved = *work;
  Solve(solved);
  ExpectJson(t_.Post("/submitwork", core::ToJson(solved)), 200,
             "{\"hash\":\"" + solved.Hash() + "\",\"height\":2,\"status\":\"accepted\"}");
  EXPECT_EQ(t_.node->Chain->Tip()->Hash(), solved.Hash());
  EXPECT_EQ(t_.node->Mempool->Size(), 0u);
  // A second submission of the accepted block is refused as known. The first submission had
  // already emptied the pool by mining the transfer.
  ExpectJson(t_.Post("/submitwork", core::ToJson(solved)), 400,
             R"({"error":"core: block already known"})");

  // Built on a block the node does not hold.
  core::Block stranger = block1_;
  // A changed timestamp gives the copy of block 1 a different hash, so the orphan's parent is one
  // the node never saw.
  stranger.header.timestamp += 1;
  core::Block orphan = NextBlock(stranger, payee);
  ExpectJson(t_.Post("/submitwork", core::ToJson(orphan)), 400,
             R"({"error":"core: parent block unknown"})");
  // A rule the chain checks against the parent: the reward is too high.
  core::Block greedy = NextBlock(solved, payee, {.coinbase_amount = 5'000'000'001});
  Reply refused = t_.Post("/submitwork", core::ToJson(greedy));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with("{\"error\":\"core: ")) << refused.body;
  // The refused block leaves the chain at height 2, and the node keeps serving.
  EXPECT_EQ(t_.node->Chain->Height(), 2u);
  EXPECT_EQ(t_.Get("/status").status, 200);
}

TEST_F(FundedNode, ChainContractServesDeployedRecords) {
  // No id, an empty id and an unknown id all answer 404 alike.
  for (const char* query : {"", "?id=", "?id=unknown"}) {
    SCOPED_TRACE(query);
    ExpectJson(t_.Get(std::string("/chain/contract") + query), 404,
               R"({"error":"contract not deployed on-chain"})");
  }
  core::Transaction deploy;
  deploy.from = w0_.Address();
  deploy.op = core::ContractOp{"deploy", "", zelkscript::Templates()[0].Build(w0_.Address(), 1), ""};
  ASSERT_TRUE(deploy.Sign(w0_));
  t_.Mine(w2_.Address(), {deploy});
  auto compiled = zelkscript::Compile(*deploy.op->spec);
  ASSERT_TRUE(compiled);
  const std::string id = compiled->contract_id;
  // The route's body is compared with the chain's record serialized by core::WriteJson. The text
  // is returned so a later call can tell whether the record changed.
  auto expect_record = [&]() -> std::string {
    auto record = t_.node->Chain->Contract(id);
    EXPECT_TRUE(record.has_value());
    if (!record) return "";
    base::JsonWriter j;
    core::WriteJson(j, *record);
    ExpectJson(t_.Get("/chain/contract?id=" + id), 200, j.str());
    return j.str();
  };
  const std::string deployed = expect_record();
  // A reply kept for reuse follows the record's next change.
  core::Transaction fund;
  fund.from = w0_.Address();
  fund.nonce = 1;
  fund.amount = 5;
  fund.op = core::ContractOp{"fund", id, std::nullopt, ""};
  ASSERT_TRUE(fund.Sign(w0_));
  t_.Mine(w2_.Address(), {fund});
  // Funding the contract with 5 alters the stored record, and the route serves the new text rather
  // than the reply built before.
  EXPECT_NE(expect_record(), deployed);
}

}  // namespace
}  // namespace zelk::node::testing
