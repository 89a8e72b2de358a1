/*
 * Tests the miner command's pieces: checkWork, which vets work from the node, statusHeight, which
 * reads the tip height from a status reply, solve, which searches for a nonce and gives up when a
 * tip source reports another height, hashRateLine, and mineOnce, which joins getwork, checking,
 * solving and submitwork into one round with an outcome and a printed line. Work and WorkJson
 * build valid work and the getwork reply carrying it, and tests spoil copies to see each refusal.
 * ScriptedTip scripts the heights solve polls, and FakeWorkNode serves fixed replies while
 * recording submitted bodies. The last tests mine into a running node and check runMiner's refusal
 * without a reward address.
 */
#include "cli/miner_cmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "cli/client_fixture.h"
#include "cli/rpc.h"
#include "core/block.h"
#include "core/pow.h"
#include "core/reward.h"
#include "node/node.h"
#include "rpcclient/fake_node.h"
#include "wallet/keys.h"
#include "wallet/temp_dir.h"

namespace zelk::cli {
namespace {

using rpcclient::testing::ClosedPort;
using rpcclient::testing::FakeNode;
using rpcclient::testing::Json;
using rpcclient::testing::Request;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Outcome = MineRound::Outcome;

// The reward address all work here pays by default; the tests use it only as a string the coinbase
// must match.
constexpr char kPayee[] = "WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96";
constexpr uint32_t kEasyBits = 0x1f00ffff;  // about 65,536 hashes per block
constexpr uint32_t kHardBits = 0x03000001;  // target 1: never met
// The expansion of 0x1f00ffff, 0xffff * 256^28, worked by hand.
constexpr char kEasyTarget[] = "0000ffff00000000000000000000000000000000000000000000000000000000";
// Interval between tip polls passed to solve and mineOnce; the give-up test expects each poll to
// take at least this long.
constexpr milliseconds kPoll{20};

// Pads the hex of n with leading zeros to 64 digits, the width of kEasyTarget; target 1 becomes 63
// zeros and a 1.
std::string Hex64(const mpz_class& n) {
  std::string hex = n.get_str(16);
  return std::string(64 - hex.size(), '0') + hex;
}

// Work as the node issues it: the coinbase paying payee, then one payment.
rpcclient::GetWorkResult Work(uint32_t bits, uint64_t height = 7, const std::string& payee = kPayee) {
  rpcclient::GetWorkResult work;
  core::Block& b = work.block;
  b.header.version = 1;
  b.header.prev_hash = std::string(64, 'a');
  b.header.timestamp = 1'800'000'000;
  b.header.height = height;
  b.header.bits = bits;
  // The coinbase comes first and pays payee; its third argument equals the payment's fee below.
  b.transactions.push_back(core::NewCoinbase(payee, height, 10'000));
  core::Transaction pay;
  pay.from = "WfYz6Pj3LdBxbYRSbaYkDPqHbWqJmUnNNi";
  pay.to = kPayee;
  pay.amount = 5;
  pay.fee = 10'000;
  b.transactions.push_back(pay);
  // Set after all transactions are in, so the root matches them; the "merkle root stale" case
  // changes a transaction afterwards to break this.
  b.SetMerkleRoot();
  // Target, bits and height are filled to agree with the header, which checkWork requires of each.
  work.target = Hex64(core::TargetFromBits(bits));
  work.bits = bits;
  work.height = height;
  return work;
}

// Serializes work the way the fake node's /getwork reply carries it, with a trailing newline.
std::string WorkJson(const rpcclient::GetWorkResult& work) {
  base::JsonWriter w;
  w.BeginObject().Key("block");
  core::WriteJson(w, work.block);
  w.Key("target").String(work.target).Key("bits").Uint(work.bits).Key("height").Uint(work.height).EndObject();
  return w.Take() + "\n";
}

// A tip source that owns its state: the heights to report in turn (none: a failed request),
// then `after` for ever.
struct ScriptedTip {
  // Shared so the copy captured by each source counts into the one the test reads; atomic, so the
  // count is well defined from whichever thread solve asks.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  TipSource Source(std::vector<std::optional<uint64_t>> script, std::optional<uint64_t> after) const {
    return [calls = calls, script, after]() -> std::optional<uint64_t> {
      // fetch_add returns the count before this call, so the first ask reads script[0]; once the
      // script is used up every later ask returns after.
      const size_t i = static_cast<size_t>(calls->fetch_add(1));
      return i < script.size() ? script[i] : after;
    };
  }
};

// Checks Work against the hand-worked target above, and that unspoiled work passes checkWork.
TEST(MinerWork, TargetVectorMatchesTheBits) {
  EXPECT_EQ(Work(kEasyBits).target, kEasyTarget);
  EXPECT_TRUE(checkWork(Work(kEasyBits), kPayee).has_value());
}

// Each case spoils one part of valid work and expects checkWork to refuse it with exactly that
// message.
TEST(MinerWork, RefusesWorkItDidNotAskFor) {
  struct Case {
    const char* name;
    void (*spoil)(rpcclient::GetWorkResult&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pays another address",
       [](rpcclient::GetWorkResult& w) {
         w.block.transactions[0].to = "WfYz6Pj3LdBxbYRSbaYkDPqHbWqJmUnNNi";
         w.block.SetMerkleRoot();
       },
       std::string("invalid work: the coinbase does not pay ") + kPayee},
      {"first transaction is no coinbase",
       [](rpcclient::GetWorkResult& w) {
         // After the swap the first transaction is the ordinary payment, which also pays the
         // payee, and the coinbase check still fails.
         std::swap(w.block.transactions[0], w.block.transactions[1]);
         w.block.transactions[0].to = kPayee;
         w.block.SetMerkleRoot();
       },
       std::string("invalid work: the coinbase does not pay ") + kPayee},
      {"no transactions",
       [](rpcclient::GetWorkResult& w) {
         w.block.transactions.clear();
         w.block.SetMerkleRoot();
       },
       "invalid work: the block has no coinbase"},
      {"a null transaction", [](rpcclient::GetWorkResult& w) { w.block.null_transactions = 1; },
       "invalid work: the block has no coinbase"},
      {"header height differs", [](rpcclient::GetWorkResult& w) { w.height = 8; },
       "invalid work: header height 7 is not the work's height 8"},
      {"merkle root stale",
       [](rpcclient::GetWorkResult& w) { w.block.transactions[1].amount = 6; },
       "invalid work: the merkle root does not match the transactions"},
      {"bits differ", [](rpcclient::GetWorkResult& w) { w.bits = 0x1e00ffff; },
       "invalid work: bits 0x1e00ffff are not the header's 0x1f00ffff"},
      {"target easier than the bits",
       [](rpcclient::GetWorkResult& w) { w.target = "0001ffff00000000000000000000000000000000000000000000000000000000"; },
       "invalid work: target \"0001ffff00000000000000000000000000000000000000000000000000000000\" is not the "
       "target of bits 0x1f00ffff"},
      {"target not hexadecimal", [](rpcclient::GetWorkResult& w) { w.target = "zz"; },
       "invalid work: target \"zz\" is not the target of bits 0x1f00ffff"},
      {"target empty", [](rpcclient::GetWorkResult& w) { w.target = ""; },
       "invalid work: target \"\" is not the target of bits 0x1f00ffff"},
      {"bits with a zero target",
       [](rpcclient::GetWorkResult& w) {
         // Work and header bits are changed together so that only the target check can fail.
         w.bits = w.block.header.bits = 0x1f000000;
         w.target = std::string(64, '0');
       },
       "invalid work: target \"" + std::string(64, '0') + "\" is not the target of bits 0x1f000000"},
      {"bits with a negative target",
       [](rpcclient::GetWorkResult& w) {
         // As above, both bits are changed so the refusal comes from the target alone, even with
         // an all-zero target.
         w.bits = w.block.header.bits = 0x1f800001;
         w.target = std::string(64, '0');
       },
       "invalid work: target \"" + std::string(64, '0') + "\" is not the target of bits 0x1f800001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh work per case, so one spoil never carries into the next.
    rpcclient::GetWorkResult work = Work(kEasyBits);
    c.spoil(work);
    auto checked = checkWork(work, kPayee);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), c.want);
  }
}

// Numbers in the status reply reach statusHeight as doubles: fractions are truncated, a missing,
// string or null height reads as 0, and negatives and values that reach 2^64 are refused.
TEST(MinerStatus, HeightIsRangeChecked) {
  struct Case {
    const char* body;
    std::optional<uint64_t> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"height":5})", 5},
      {R"({"height":5.9})", 5},
      {R"({})", 0},
      {R"({"height":"12"})", 0},
      {R"({"height":null})", 0},
      {R"({"height":18446744073709549568})", 18446744073709549568ull},  // the last double below 2^64
      {R"({"height":-1})", std::nullopt},
      {R"({"height":-0.5})", std::nullopt},
      {R"({"height":18446744073709551615})", std::nullopt},  // rounds to 2^64 as a double
      {R"({"height":1e300})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = base::ParseJson(c.body);
    ASSERT_TRUE(parsed.has_value());
    auto doubles = rpcclient::NumbersAsDoubles(*parsed);
    ASSERT_TRUE(doubles.has_value());
    rpcclient::Object status;
    // Copies the converted members into the Object type statusHeight takes.
    for (auto& [k, v] : doubles->items()) status.emplace(k, v);
    auto h = statusHeight(status);
    if (c.want) {
      ASSERT_TRUE(h.has_value()) << h.error().message();
      EXPECT_EQ(*h, *c.want);
    } else {
      EXPECT_FALSE(h.has_value());
    }
  }
}

// The tip stays at work.height - 1, the height just below the work, so solve never gives up and
// must find a nonce; the result is the work's block with only the nonce changed.
TEST(MinerSearch, SolvesEasyWork) {
  const rpcclient::GetWorkResult work = Work(kEasyBits);
  std::atomic<uint64_t> hashes{0};
  ScriptedTip tip;
  auto solved = solve(work, 3, hashes, tip.Source({}, work.height - 1), kPoll);
  ASSERT_TRUE(solved.has_value()) << solved.error().message();
  // An empty inner optional would mean solve gave up rather than solved.
  ASSERT_TRUE(solved->has_value());
  const core::Block& block = **solved;
  EXPECT_TRUE(core::CheckProofOfWork(block.header));
  core::Block expected = work.block;
  expected.header.nonce = block.header.nonce;
  EXPECT_EQ(block, expected);
  // Counted in whole steps, at least one for nonce 0.
  EXPECT_GE(hashes.load(), 65'536u);
  EXPECT_EQ(hashes.load() % 65'536, 0u);
}

// With the hard bits no nonce can win, so solve ends only when the tip source reports a height
// other than 6, the tip just below the work; the call count and a run time of at least one poll
// interval per call show it polled exactly up to the first such height.
TEST(MinerSearch, GivesUpWhenTheTipMoves) {
  const rpcclient::GetWorkResult work = Work(kHardBits, 7);
  struct Case {
    const char* name;
    std::vector<std::optional<uint64_t>> script;  // then height 7: the tip moved past the work
  };
  // Failed asks and the current tip keep the work; the first other height ends it.
  const std::vector<Case> cases = {
      {"moved at once", {}},
      {"failed asks first", {std::nullopt, std::nullopt, 6}},
      {"moved back", {6, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> hashes{0};
    ScriptedTip tip;
    const auto begin = steady_clock::now();
    // Every case but "moved back" ends at height 7; "moved back" ends at 5, below the tip, which
    // also counts as moved.
    auto solved = solve(work, 2, hashes, tip.Source(c.script, std::string_view(c.name) == "moved back" ? 5 : 7), kPoll);
    const auto took = steady_clock::now() - begin;
    ASSERT_TRUE(solved.has_value());
    EXPECT_FALSE(solved->has_value());
    // One call per scripted answer plus the one that ended the search, so solve stops polling at
    // once.
    EXPECT_EQ(tip.calls->load(), static_cast<int>(c.script.size()) + 1);
    EXPECT_GE(took, kPoll * (c.script.size() + 1));
    // Bounds the time so a solve that polls far too slowly is caught.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// hashRateLine takes the running total and the total at the previous report; the rate is their
// difference over five seconds in thousands of hashes per second to two decimals, and the total
// printed is the first argument.
TEST(MinerSearch, HashRateLine) {
  EXPECT_EQ(hashRateLine(0, 0), "hashrate: 0.00 kH/s (total 0 hashes)\n");
  // An equal previous total gives a zero rate however large the total is.
  EXPECT_EQ(hashRateLine(65'536, 65'536), "hashrate: 0.00 kH/s (total 65536 hashes)\n");
  // 131072 hashes over 5 s: 26.2144 kH/s.
  EXPECT_EQ(hashRateLine(196'608, 65'536), "hashrate: 26.21 kH/s (total 196608 hashes)\n");
  // 12345 / 5000 = 2.469 rounds up.
  EXPECT_EQ(hashRateLine(12'345, 0), "hashrate: 2.47 kH/s (total 12345 hashes)\n");
}

// A node that hands out fixed work, reports a fixed tip and answers "/submitwork" as told.
class FakeWorkNode {
 public:
  // The lambda copies the constructor's arguments and uses this only for the recorded bodies;
  // /getwork answers 400 when its body is an error object, so such replies reach the client as
  // failed requests.
  FakeWorkNode(std::string work_body, uint64_t tip, int submit_status, std::string submit_body)
      : node_([=, this](const Request& r) {
          if (r.path == "/getwork") return Json(work_body.starts_with("{\"error\"") ? 400 : 200, work_body);
          if (r.path == "/status") return Json(200, "{\"height\":" + std::to_string(tip) + "}\n");
          if (r.path == "/submitwork") {
            // Locked because submitted() reads the list from the test's thread.
            std::lock_guard lock(mu_);
            submitted_.push_back(r.body);
            return Json(submit_status, submit_body);
          }
          return Json(404, "{}");
        }) {}

  std::string url() const { return node_.url(); }
  // Returns a copy taken under the lock, so the caller never reads the list while a request
  // appends to it.
  std::vector<std::string> submitted() {
    std::lock_guard lock(mu_);
    return submitted_;
  }
  const FakeNode& node() const { return node_; }

 private:
  // Declared before node_, so both exist before node_ is built with a handler that uses them, and
  // are destroyed only after it.
  std::mutex mu_;
  std::vector<std::string> submitted_;
  FakeNode node_;
};

// Easy work at height 7 with the tip at 6 lets the search finish; the reply's height 1000000
// appears in the line as 1e+06, and its hash as given.
TEST(MinerRound, AcceptedBlockLine) {
  const rpcclient::GetWorkResult work = Work(kEasyBits, 7);
  FakeWorkNode node(WorkJson(work), 6, 200, R"({"hash":"00abc","height":1000000,"status":"accepted"})");
  std::atomic<uint64_t> hashes{0};
  auto round = mineOnce(rpcclient::New(node.url()), kPayee, 2, hashes, kPoll);
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->outcome, Outcome::kAccepted);
  EXPECT_EQ(round->line, "block 1e+06 accepted: 00abc\n");
  // Exactly one block was posted, and it is the work's block with a nonce that meets its target.
  ASSERT_EQ(node.submitted().size(), 1u);
  auto posted = core::ParseBlock(node.submitted()[0]);
  ASSERT_TRUE(posted.has_value());
  EXPECT_TRUE(core::CheckProofOfWork(posted->header));
  core::Block expected = work.block;
  expected.header.nonce = posted->header.nonce;
  EXPECT_EQ(*posted, expected);
  // The first request is getwork, asking for work that pays the given address.
  EXPECT_EQ(node.node().requests()[0].target, std::string("/getwork?address=") + kPayee);
}

// A submit the node refuses with 400 gives kRefused, and work whose tip already stands at the
// work's own height 7 is abandoned before any submit; both return an empty line.
TEST(MinerRound, RefusedAndAbandonedWorkPrintNothing) {
  std::atomic<uint64_t> hashes{0};
  FakeWorkNode refusing(WorkJson(Work(kEasyBits, 7)), 6, 400, R"({"error":"core: block already known"})");
  auto refused = mineOnce(rpcclient::New(refusing.url()), kPayee, 1, hashes, kPoll);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->outcome, Outcome::kRefused);
  EXPECT_EQ(refused->line, "");

  FakeWorkNode moved(WorkJson(Work(kHardBits, 7)), 7, 200, "{}");
  auto abandoned = mineOnce(rpcclient::New(moved.url()), kPayee, 2, hashes, kPoll);
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_EQ(abandoned->outcome, Outcome::kAbandoned);
  EXPECT_EQ(abandoned->line, "");
  EXPECT_TRUE(moved.submitted().empty());
}

// Every bad reply, from an error object to work that fails checkWork or JSON that does not fit,
// gives kGetWorkFailed with a line ending in " (retrying)", no hashing and no submit. An
// unauthorized error gains a hint on passing the token.
TEST(MinerRound, BadWorkIsAFailedGetwork) {
  rpcclient::GetWorkResult other = Work(kEasyBits);
  other.block.transactions[0].to = "WfYz6Pj3LdBxbYRSbaYkDPqHbWqJmUnNNi";
  other.block.SetMerkleRoot();
  rpcclient::GetWorkResult lying = Work(kEasyBits);
  lying.target = std::string(64, 'f');
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"error":"node: invalid miner address \"\""})", "rpc: node: invalid miner address \"\""},
      {R"({"error":"unauthorized"})", "rpc: unauthorized; pass the node's token with --rpc-token or ZELK_RPC_TOKEN"},
      {WorkJson(other), std::string("invalid work: the coinbase does not pay ") + kPayee},
      {WorkJson(lying), "invalid work: target \"" + lying.target + "\" is not the target of bits 0x1f00ffff"},
      {R"({"block":null,"target":"","bits":0,"height":0})", "invalid work: the block has no coinbase"},
      {"null", "invalid work: the block has no coinbase"},
      {R"({"height":-1})", "json: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeWorkNode node(c.body, 6, 200, "{}");
    std::atomic<uint64_t> hashes{0};
    auto round = mineOnce(rpcclient::New(node.url()), kPayee, 1, hashes, kPoll);
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(round->outcome, Outcome::kGetWorkFailed);
    // A want ending in "*" is matched as a prefix, for messages whose tail is not pinned here.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(round->line.starts_with("getwork failed: " + c.want.substr(0, c.want.size() - 1))) << round->line;
      EXPECT_TRUE(round->line.ends_with(" (retrying)\n")) << round->line;
    } else {
      EXPECT_EQ(round->line, "getwork failed: " + c.want + " (retrying)\n");
    }
    EXPECT_EQ(hashes.load(), 0u);  // nothing was searched
    EXPECT_TRUE(node.submitted().empty());
  }

  std::atomic<uint64_t> hashes{0};
  // With nothing answering at this URL, the failure line quotes the GET of the getwork URL.
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto round = mineOnce(rpcclient::New(down), kPayee, 1, hashes, kPoll);
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->outcome, Outcome::kGetWorkFailed);
  EXPECT_TRUE(round->line.starts_with("getwork failed: Get \"" + down + "/getwork?address=")) << round->line;
}

// Real blocks into a real node over its RPC.
TEST(MinerRound, MinesIntoARunningNode) {
  // Starts a node in a temporary data directory on ports chosen at bind time and mines two blocks
  // into it through its RPC address.
  zelk::testing::TempDir dir;
  auto n = node::New(node::Config{.DataDir = dir.path(), .P2PAddr = "127.0.0.1:0", .RPCAddr = "127.0.0.1:0"});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_TRUE((*n)->Start().has_value());
  const rpcclient::Client client = rpcclient::New("http://" + (*n)->RPCBoundAddr());
  std::atomic<uint64_t> hashes{0};
  // Read before mining, so the final check sees only what the two rounds add.
  const uint64_t premine = (*n)->Chain->Account(kPayee).balance;
  for (uint64_t height = 1; height <= 2; ++height) {
    auto round = mineOnce(client, kPayee, 2, hashes, kPoll);
    ASSERT_TRUE(round.has_value());
    ASSERT_EQ(round->outcome, Outcome::kAccepted) << round->line;
    auto tip = (*n)->Chain->Tip();
    EXPECT_EQ(tip->header.height, height);
    // Each accepted line carries the new tip's height and hash, and the tip's coinbase pays
    // kPayee.
    EXPECT_EQ(round->line, "block " + std::to_string(height) + " accepted: " + tip->Hash() + "\n");
    EXPECT_EQ(tip->transactions[0].to, kPayee);
  }
  // The balance grows by two block rewards, both counted at the height-1 reward.
  EXPECT_EQ((*n)->Chain->Account(kPayee).balance, premine + 2 * core::BlockReward(1));
}

// HOME points at an empty temporary directory, so no keystore there can supply an address. Each
// argument set gives no usable address (none, a wallet not in the store, a missing keystore file,
// an address the command rejects) and must fail with the same message before any request reaches
// the node.
TEST(MinerCommand, NeedsARewardAddress) {
  zelk::testing::TempDir home;
  testing::ScopedHome env(home.path());
  FakeNode node([](const Request&) { return Json(200, "{}"); });
  const std::string want = "a valid --address (or keystore) is required to receive rewards";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--rpc", node.url()},
           {"--rpc", node.url(), "--walletdir", home.Join("store"), "--wallet", "nobody"},
           {"--rpc", node.url(), "--keystore", home.Join("missing.json")},
           {"--rpc", node.url(), "--address", "WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi97"},
       }) {
    auto status = runMiner(args);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), want);
  }
  EXPECT_TRUE(node.requests().empty());
}

}  // namespace
}  // namespace zelk::cli
