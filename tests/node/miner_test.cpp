/*
 * Tests for the miner, each on its own part. StepOf splits every 65,536-nonce step among workers.
 * BuildCandidate and SelectApplicable pick pooled transactions that apply, under a count cap and a
 * byte limit. NonceSearch runs workers over a candidate and can be stopped. The miner's loop
 * mines, drops a candidate when the tip moves or it is stopped, prunes the pool on acceptance and
 * paces itself after refusals. MinerTest builds on ChainFixture with alice and bob each funded by
 * one reward, and a mempool whose clock is the fixture's now_, so candidates and pool agree on
 * time.
 */
#include "node/miner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/errors.h"
#include "core/mempool.h"
#include "core/pow.h"
#include "core/reward.h"
#include "core/test_chain.h"
#include "node/candidate.h"

namespace zelk::node {

// Lets a test call mineCandidate on one given candidate with its own stop signal, without running
// the miner's loop.
struct MinerTestPeer {
  static base::Result<std::optional<core::Block>> Mine(Miner& miner, const core::Block& candidate,
                                                       const Signal& stop) {
    return miner.mineCandidate(candidate, stop);
  }
};

namespace {

using core::testing::SignedTransfer;
using core::testing::TestWallet;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A target no hash meets in a test's lifetime (the target is 1).
constexpr uint32_t kHopelessBits = 0x03000001;
// A target above every hash: each nonce meets it.
constexpr uint32_t kEveryHashBits = 0x2100ffff;

// Polls cond every millisecond for up to 20 s.
bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Pass from = 1 to skip the coinbase at index 0 and compare only the pooled transactions.
std::vector<std::string> Ids(const std::vector<core::Transaction>& txs, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < txs.size(); ++i) out.push_back(txs[i].ID());
  return out;
}

// Each case is a step's base, a worker index and a worker count, with the expected first nonce,
// nonce count and whether that worker owns the base. For example, {0, 0, 4} gives worker 0 the
// nonces 0, 4, 8, ..., 65532, which is 65536 / 4 = 16384 of them, base 0 included.
TEST(StepOf, SplitsEachStepAmongWorkers) {
  struct Case {
    uint64_t base, index, workers;
    WorkerStep want;
  } cases[] = {
      {0, 0, 1, {0, 65536, true}},
      {65536, 0, 1, {65536, 65536, true}},
      {0, 2, 4, {2, 16384, false}},  // worker 2 of 4 tries 2, 6, 10, ...
      {0, 0, 4, {0, 16384, true}},
      // 65536 = 3 * 21845 + 1: worker 1 owns the step's first nonce, worker 0 starts at
      // 65538 and ends at 131070.
      {65536, 1, 3, {65536, 21846, true}},
      {65536, 0, 3, {65538, 21845, false}},
      {0, 69999, 70000, {0, 0, false}},  // more workers than nonces in a step
      // 2^64 - 65536 is a multiple of 3: worker 2 starts two nonces in, at the very top.
      {UINT64_MAX - 65535, 2, 3, {UINT64_MAX - 65535 + 2, 21845, false}},
  };
  for (const Case& c : cases) {
    WorkerStep got = StepOf(c.base, c.index, c.workers);
    EXPECT_EQ(got.first, c.want.first) << c.base << " " << c.index << "/" << c.workers;
    EXPECT_EQ(got.count, c.want.count) << c.index << "/" << c.workers;
    EXPECT_EQ(got.owns_base, c.want.owns_base) << c.index << "/" << c.workers;
  }
}

// Checks that the split is a partition for several worker counts and bases, including the top
// step, whose last nonce is UINT64_MAX. Each nonce lies in its step and is congruent to its
// worker's index, all 65,536 are covered exactly once, and exactly one worker owns the base. With
// 65537 workers some get no nonces at all.
TEST(StepOf, EveryNonceOfAStepBelongsToExactlyOneWorker) {
  for (uint64_t workers : {1, 2, 3, 7, 8, 65537}) {
    for (uint64_t base : {uint64_t{0}, uint64_t{65536} * 5, UINT64_MAX - 65535}) {
      std::vector<int> seen(65536, 0);
      int owners = 0;
      for (uint64_t i = 0; i < workers; ++i) {
        WorkerStep s = StepOf(base, i, workers);
        owners += s.owns_base;
        for (uint64_t k = 0; k < s.count; ++k) {
          uint64_t nonce = s.first + k * workers;
          ASSERT_EQ(nonce % workers, i);
          ASSERT_GE(nonce, base);
          // Measured from base, so a nonce that wrapped past UINT64_MAX would fail here instead of
          // passing unnoticed.
          ASSERT_LT(nonce - base, 65536u);
          ++seen[nonce - base];
        }
      }
      EXPECT_EQ(owners, 1) << workers;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 65536) << workers << " " << base;
    }
  }
}

class MinerTest : public core::testing::ChainFixture {
 protected:
  MinerTest() : alice_(TestWallet(0)), bob_(TestWallet(1)), carol_(TestWallet(2)) {
    now_ = base::NowSeconds();
    // With these two blocks the tip sits at height 2, so the first candidate is at height 3, as
    // the coinbase check below assumes.
    Extend(alice_.Address());  // alice and bob each hold one reward
    Extend(bob_.Address());
  }

  core::Transaction Pay(const wallet::Wallet& from, uint64_t fee, uint64_t nonce,
                        uint64_t amount = 1) {
    return SignedTransfer(from, carol_.Address(), amount, fee, nonce);
  }
  // Asserts inside the helper, so a test stops at the first transaction the pool refuses, with the
  // pool's message.
  void Pool(const core::Transaction& tx) {
    auto st = pool_.Add(tx, *chain_);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Always uses the fixture's now_ and miner_addr_, so two candidates built without a chain change
  // in between should agree.
  core::Block Candidate(CandidateLimits limits = {}) {
    return BuildCandidate(*chain_, pool_, miner_addr_, now_, limits);
  }

  wallet::Wallet alice_, bob_, carol_;
  std::string miner_addr_ = TestWallet(3).Address();
  core::Mempool pool_{[this] { return now_; }};
};

TEST_F(MinerTest, EmptyPoolCandidateHoldsOnlyTheReward) {
  core::BlockPtr tip = chain_->Tip();
  core::Block c = Candidate();
  EXPECT_EQ(c.header.version, 1u);
  EXPECT_EQ(c.header.prev_hash, tip->Hash());
  EXPECT_EQ(c.header.height, tip->header.height + 1);
  EXPECT_EQ(c.header.bits, chain_->NextBitsForTip());
  EXPECT_EQ(c.header.timestamp, now_);
  EXPECT_EQ(c.header.nonce, 0u);
  ASSERT_EQ(c.transactions.size(), 1u);
  const core::Transaction& cb = c.transactions[0];
  EXPECT_EQ(cb.from, "ZELK_COINBASE");
  EXPECT_EQ(cb.to, miner_addr_);
  EXPECT_EQ(cb.amount, 5'000'000'000u);  // height 3 is in the first era
  // The coinbase carries the block's height in its nonce field.
  EXPECT_EQ(cb.nonce, c.header.height);
  EXPECT_EQ(cb.fee, 0u);
  EXPECT_EQ(c.header.merkle_root, core::MerkleRoot(c.transactions));
}

TEST_F(MinerTest, CandidateTakesPooledTransactionsByFeeThatStillApply) {
  core::Transaction alice1 = Pay(alice_, 7, 1);  // highest fee, but its nonce comes too early
  core::Transaction bob0 = Pay(bob_, 5, 0);
  core::Transaction alice0 = Pay(alice_, 3, 0);
  for (const auto& tx : {alice0, alice1, bob0}) Pool(tx);

  core::Block c = Candidate();
  // Trace: by fee the pool gives alice1 (7), bob0 (5), alice0 (3). alice1 is skipped because
  // alice's nonce 0 has not applied. bob0 and alice0 are then taken, and the coinbase adds their
  // fees 5 + 3 to the reward.
  EXPECT_EQ(Ids(c.transactions, 1), (std::vector<std::string>{bob0.ID(), alice0.ID()}));
  EXPECT_EQ(c.transactions[0].amount, 5'000'000'000u + 5 + 3);
  EXPECT_EQ(c.header.merkle_root, core::MerkleRoot(c.transactions));
  // Solving and adding the block shows the candidate is a valid block that becomes the tip, not
  // merely well formed.
  core::testing::Solve(c);
  auto added = chain_->AddBlock(c);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(added->became_tip);
}

TEST_F(MinerTest, TimestampIsNeverBeforeTheParent) {
  struct Case {
    const char* name;
    int64_t parent_ahead;  // seconds the parent is stamped after the clock
    int64_t want_after_now;
  } cases[] = {
      {"parent in the past", -100, 0},
      {"parent ahead of the clock", 3600, 3600},
  };
  for (const Case& c : cases) {
    core::BlockPtr tip = chain_->Tip();
    // The spacing is chosen so the new parent is stamped now_ + parent_ahead. The candidate's
    // stamp is then the later of the clock and the parent: now_ for a parent 100 s behind, now_ +
    // 3600 for one an hour ahead.
    Extend(miner_addr_, {.spacing = now_ + c.parent_ahead - tip->header.timestamp});
    core::Block cand = Candidate();
    EXPECT_EQ(cand.header.timestamp, now_ + c.want_after_now) << c.name;
    core::testing::Solve(cand);
    auto added = chain_->AddBlock(cand);
    EXPECT_TRUE(added) << c.name << ": " << added.error().message();
  }
}

TEST_F(MinerTest, CapCountsOnlyTransactionsThatApply) {
  // Well-paying transactions that cannot apply yet (a nonce gap) come first in the pool's
  // order; they must not use up the cap.
  for (uint64_t n = 5; n < 8; ++n) Pool(Pay(alice_, 100, n));
  std::vector<core::Transaction> bob;
  for (uint64_t n = 0; n < 3; ++n) {
    bob.push_back(Pay(bob_, 1, n));
    Pool(bob.back());
  }
  // alice's nonces 5 to 7 pay 100 but cannot apply, so a cap of 2 still yields bob's nonces 0 and
  // 1. A cap of 0 leaves only the coinbase, checked last.
  EXPECT_EQ(Ids(Candidate({.max_transactions = 2}).transactions, 1),
            Ids({bob[0], bob[1]}));
  EXPECT_EQ(Ids(Candidate({.max_transactions = 1}).transactions, 1), Ids({bob[0]}));
  EXPECT_EQ(Ids(Candidate().transactions, 1), Ids(bob));
  EXPECT_EQ(Candidate({.max_transactions = 0}).transactions.size(), 1u);
}

TEST_F(MinerTest, WalkKeepsOneOrderAcrossRounds) {
  // A sender's later nonce placed after its earlier one applies even when the earlier one is
  // kept in an earlier round; one that came before it stays out.
  core::Transaction a0 = Pay(alice_, 0, 0), a1 = Pay(alice_, 0, 1), a2 = Pay(alice_, 0, 2);
  core::Transaction gap = Pay(bob_, 0, 9);
  auto ptr = [](const core::Transaction& tx) { return std::make_shared<const core::Transaction>(tx); };
  std::vector<core::TxPtr> ordered = {ptr(a1), ptr(a0), ptr(gap), ptr(gap), ptr(a1), ptr(a2)};
  // Trace: the first a1 is out because a0 has not applied yet. a0 applies, and both copies of gap
  // are out because of bob's nonce gap. The second a1 now follows a0 and applies, which fills the
  // cap of 2 before a2 is reached.
  std::vector<core::TxPtr> got = SelectApplicable(*chain_, ordered, now_, {.max_transactions = 2});
  std::vector<std::string> ids;
  for (const auto& tx : got) ids.push_back(tx->ID());
  EXPECT_EQ(ids, Ids({a0, a1}));
}

TEST_F(MinerTest, CandidateLineStaysWithinItsByteLimit) {
  for (uint64_t n = 0; n < 3; ++n) Pool(Pay(bob_, 1, n));
  core::Block full = Candidate();
  ASSERT_EQ(full.transactions.size(), 4u);
  // The +1 counts the newline that ends the block's line. A limit one byte short forces at least
  // one transaction out, and what remains must be a prefix of the full order.
  const size_t full_line = core::ToJson(full).size() + 1;

  core::Block cut = Candidate({.max_line_bytes = full_line - 1});
  EXPECT_LT(cut.transactions.size(), full.transactions.size());
  EXPECT_LE(core::ToJson(cut).size() + 1, full_line - 1);
  std::vector<std::string> prefix = Ids(full.transactions, 1);
  prefix.resize(cut.transactions.size() - 1);
  EXPECT_EQ(Ids(cut.transactions, 1), prefix);
}

TEST(CandidateLimitsTest, DefaultsLeaveRoomForTheCoinbase) {
  // The candidate cap is one less than the block's limit, so the coinbase always fits.
  static_assert(kMaxCandidateTransactions + 1 == core::kMaxBlockTransactions);
  EXPECT_EQ(kMaxCandidateTransactions, 4999u);
  EXPECT_LT(kMaxCandidateLineBytes, size_t{16} * 1024 * 1024);
}

TEST_F(MinerTest, SearchWithOneWorkerFindsTheFirstNonceAndCountsSteps) {
  core::Block c = Candidate();
  // Scanned independently with the header's own hash.
  core::BlockHeader h = c.header;
  // The loop body is empty: it only advances h.nonce to the first nonce whose own hash meets the
  // target.
  for (h.nonce = 0; !core::HashMeetsTarget(base::ByteView(h.PoWHash()), h.bits); ++h.nonce) {
  }

  std::atomic<uint64_t> hashes{0};
  NonceSearch search(c, 1, hashes);
  ASSERT_TRUE(search.Start());
  std::optional<core::Block> solved = search.Wait();
  ASSERT_TRUE(solved);
  EXPECT_EQ(solved->header.nonce, h.nonce);
  EXPECT_TRUE(core::CheckProofOfWork(solved->header));
  EXPECT_EQ(solved->transactions, c.transactions);
  // 65,536 at nonce 0 before any hash, and again at every later multiple reached.
  EXPECT_EQ(hashes.load(), 65536 * (h.nonce / 65536 + 1));
}

TEST_F(MinerTest, SearchWithManyWorkersRecordsOneResult) {
  core::Block c = Candidate();
  // Each of the 8 workers meets the target at its first nonce, which equals its index. So the one
  // recorded result has a nonce below 8, whichever worker wins the race.
  c.header.bits = kEveryHashBits;  // every worker meets the target on its first nonce
  std::atomic<uint64_t> hashes{0};
  NonceSearch search(c, 8, hashes);
  ASSERT_TRUE(search.Start());
  std::optional<core::Block> solved = search.Wait();
  ASSERT_TRUE(solved);
  EXPECT_LT(solved->header.nonce, 8u);
  EXPECT_TRUE(core::HashMeetsTarget(base::ByteView(solved->header.PoWHash()), kEveryHashBits));

  // The same counter carries on across both searches, so its total must still be whole steps.
  c.header.bits = core::kPowLimitBits;
  NonceSearch real(c, 4, hashes);
  ASSERT_TRUE(real.Start());
  solved = real.Wait();
  ASSERT_TRUE(solved);
  EXPECT_TRUE(core::CheckProofOfWork(solved->header));
  EXPECT_EQ(hashes.load() % 65536, 0u);
}

TEST_F(MinerTest, SearchEndsWhenStopped) {
  core::Block c = Candidate();
  c.header.bits = kHopelessBits;
  std::atomic<uint64_t> hashes{0};
  NonceSearch search(c, 2, hashes);
  ASSERT_TRUE(search.Start());
  // Stopping only once the counter moves shows the workers were running, so the empty Wait comes
  // from StopAll and not from a search that never started.
  ASSERT_TRUE(WaitFor([&] { return hashes.load() > 0; }));
  search.StopAll();
  EXPECT_FALSE(search.Wait());
}

TEST_F(MinerTest, WatcherAbandonsTheCandidateWhenTheTipMovesOrTheMinerStops) {
  auto miner = NewMiner(*chain_, pool_, miner_addr_, 2);
  core::Block c = Candidate();
  c.header.bits = kHopelessBits;

  Signal stop;
  std::thread peer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    Extend(alice_.Address());
  });
  auto begin = steady_clock::now();
  auto mined = MinerTestPeer::Mine(*miner, c, stop);
  peer.join();
  ASSERT_TRUE(mined);
  // Abandoning a candidate is a success holding no block, not an error. The 5 s bound shows the
  // hopeless search did not run on.
  EXPECT_FALSE(*mined);
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5));

  c = Candidate();
  c.header.bits = kHopelessBits;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.Raise();
  });
  mined = MinerTestPeer::Mine(*miner, c, stop);
  stopper.join();
  ASSERT_TRUE(mined);
  EXPECT_FALSE(*mined);
  EXPECT_GT(miner->HashesTried(), 0u);
}

TEST_F(MinerTest, AcceptedTipPrunesThePool) {
  core::Transaction paid = Pay(alice_, 2, 0, 1);
  // Both pay from alice with nonce 0; the pool keeps paid because its fee of 2 beats 1.
  core::Transaction same_nonce = Pay(alice_, 1, 0, 2);  // replaced by paid, which pays more
  core::Transaction later = Pay(bob_, 1, 5);            // still waits for its nonce
  for (const auto& tx : {same_nonce, paid, later}) Pool(tx);
  core::Block c = Candidate();
  ASSERT_EQ(Ids(c.transactions, 1), Ids({paid}));
  core::testing::Solve(c);

  auto added = AcceptMinedBlock(*chain_, pool_, c);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(added->became_tip);
  EXPECT_FALSE(pool_.Has(paid.ID()));
  EXPECT_FALSE(pool_.Has(same_nonce.ID()));
  EXPECT_TRUE(pool_.Has(later.ID()));

  // Refused: the pool stays as it was.
  auto again = AcceptMinedBlock(*chain_, pool_, c);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorCode::kBlockKnown));
  EXPECT_EQ(pool_.Size(), 1u);
}

TEST_F(MinerTest, SideBranchBlockLeavesThePoolAlone) {
  core::Block first = Candidate();  // coinbase only
  core::Transaction tx = Pay(alice_, 2, 0);
  Pool(tx);
  core::Block second = Candidate();  // same parent, carries tx
  ASSERT_EQ(second.header.prev_hash, first.header.prev_hash);
  core::testing::Solve(first);
  core::testing::Solve(second);

  // first becomes the tip and second lands on a side branch of the same parent, so tx, mined only
  // on that side, stays pooled.
  ASSERT_TRUE(AcceptMinedBlock(*chain_, pool_, first));
  auto added = AcceptMinedBlock(*chain_, pool_, second);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_FALSE(added->became_tip);
  EXPECT_EQ(chain_->Tip()->Hash(), first.Hash());
  EXPECT_TRUE(pool_.Has(tx.ID()));
}

TEST_F(MinerTest, MinesBlocksWithPooledTransactionsAndRestarts) {
  core::Transaction a = Pay(alice_, 10, 0), b = Pay(bob_, 3, 0);
  Pool(a);
  Pool(b);
  const uint64_t start = chain_->Height();
  // One worker: with more, another worker may solve a candidate before worker 0 counts its
  // first step, so the per-block lower bound below would not hold.
  auto miner = NewMiner(*chain_, pool_, miner_addr_, 1);
  EXPECT_EQ(miner->HashesTried(), 0u);
  ASSERT_TRUE(miner->Start());
  ASSERT_TRUE(miner->Start());  // already running: nothing more
  ASSERT_TRUE(WaitFor([&] { return chain_->Height() >= start + 2; }));
  miner->Stop();
  miner->Stop();  // idle: returns at once

  core::BlockPtr first = chain_->BlockAtHeight(start + 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(Ids(first->transactions, 1), Ids({a, b}));
  EXPECT_EQ(first->transactions[0].to, miner_addr_);
  // The fees 10 + 3 = 13 go to the miner with the height's reward.
  EXPECT_EQ(first->transactions[0].amount, core::BlockReward(start + 1) + 13);
  EXPECT_EQ(pool_.Size(), 0u);
  const uint64_t height = chain_->Height();
  for (uint64_t h = start + 1; h <= height; ++h) {
    core::BlockPtr block = chain_->BlockAtHeight(h);
    EXPECT_TRUE(core::CheckProofOfWork(block->header));
    EXPECT_EQ(block->transactions[0].to, miner_addr_);
  }
  const uint64_t counted = miner->HashesTried();
  // Each mined block's search counts at least the step at nonce 0, so there are at least 65,536
  // hashes per block.
  EXPECT_GE(counted, 65536u * (height - start));
  EXPECT_EQ(counted % 65536, 0u);

  // Stopped means stopped; a new start mines on and keeps counting.
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(chain_->Height(), height);
  ASSERT_TRUE(miner->Start());
  ASSERT_TRUE(WaitFor([&] { return chain_->Height() > height; }));
  miner->Stop();
  EXPECT_GT(miner->HashesTried(), counted);
}

TEST_F(MinerTest, RefusedBlockIsLoggedAndDropped) {
  core::testing::TempDir dir;
  std::unique_ptr<core::Blockchain> chain = Open(dir.path());
  ASSERT_TRUE(chain);
  core::Mempool pool{[this] { return now_; }};
  // When each refusal came: the log cannot be flushed, so every block is refused.
  std::mutex mu;
  std::vector<steady_clock::time_point> refusals;
  auto count = [&] {
    std::lock_guard<std::mutex> g(mu);
    return refusals.size();
  };
  // The op taking only an fd records the time of each call and fails with EIO. The log's "
  // refused: sync " text below shows that this failing step refuses every block, so the fresh
  // chain stays at height 0.
  core::blockStore::FileOps ops{[](int fd, const void* d, size_t n) { return ::write(fd, d, n); },
                                [&](int) {
                                  std::lock_guard<std::mutex> g(mu);
                                  refusals.push_back(steady_clock::now());
                                  errno = EIO;
                                  return -1;
                                },
                                [](int fd, off_t size) { return ::ftruncate(fd, size); }};
  chain->setLogFileOpsForTest(ops);

  auto miner = NewMiner(*chain, pool, miner_addr_, 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(miner->Start());
  bool refused = WaitFor([&] { return count() >= 3; });
  miner->Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused);
  EXPECT_EQ(chain->Height(), 0u);
  // The loop waits 0.5 s after the first refusal and 1 s after the second, and logs the
  // repeated reason only once.
  EXPECT_GE(refusals[1] - refusals[0], milliseconds(500));
  EXPECT_GE(refusals[2] - refusals[1], milliseconds(1000));
  // One line in all: the first refusal is logged, and the next two repeat its reason inside the
  // pacing interval, so they are held back.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("[miner] mined block "), std::string::npos) << log;
  EXPECT_NE(log.find(" at height 1 refused: sync "), std::string::npos) << log;
  EXPECT_NE(log.find("input/output error"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelk::node
