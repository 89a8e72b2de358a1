/*
 * Exercises the ledger state: checked and saturating money sums, independent copies of accounts
 * and contract records, nested undo levels, and the JSON forms of accounts and contract records.
 * The second half tests applyBlock and applyTx. The ApplyTest fixture funds one wallet and builds
 * unmined blocks. Each test then checks which blocks are accepted, the exact error text of a
 * refused one, and that a refused block leaves the state snapshot exactly as it was.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json_writer.h"
#include "core/block.h"
#include "core/reward.h"
#include "core/test_chain.h"

namespace zelk::core {
namespace {

using testing::SignedTransfer;
using testing::TestWallet;

// Equals MaxSupply(), as the reward test shows; no balance or checked sum may go above it.
constexpr uint64_t kMax = 22'999'999'976'900'000;

// addMoney fails both when the sum passes kMax and when the 64-bit addition wraps, so a wrapped
// result such as 0 can't slip under the cap.
TEST(Money, AddMoneyFailsOnWrapOrAboveMaxSupply) {
  EXPECT_EQ(addMoney(1, 2), 3u);
  EXPECT_EQ(addMoney(kMax - 1, 1), kMax);
  EXPECT_FALSE(addMoney(kMax, 1));
  EXPECT_FALSE(addMoney(std::numeric_limits<uint64_t>::max(), 1));  // wraps to 0
  EXPECT_FALSE(addMoney(1ull << 63, 1ull << 63));                   // wraps to 0
}

// addCapped has no supply cap and stops at the uint64 maximum: max - 1 + 5 yields max.
TEST(Money, AddCappedSaturates) {
  EXPECT_EQ(addCapped(2, 3), 5u);
  EXPECT_EQ(addCapped(std::numeric_limits<uint64_t>::max() - 1, 5),
            std::numeric_limits<uint64_t>::max());
}

TEST(StateCopy, CopiesAreIndependentBothWays) {
  State a;
  a.account("x").balance = 10;
  // account() creates an entry when written, while Get only reads. After Clone, writes to either
  // State must not show in the other.
  State b = a.Clone();
  b.account("x").balance = 20;
  b.account("y").balance = 5;
  EXPECT_EQ(a.Get("x").balance, 10u);
  EXPECT_EQ(a.AccountCount(), 1u);
  a.account("x").nonce = 7;
  EXPECT_EQ(b.Get("x"), (Account{20, 0}));
  EXPECT_EQ(b.AccountCount(), 2u);
}

// Get of an unknown address returns a default Account and adds nothing, so reads never grow the
// account count or the snapshot.
TEST(StateCopy, GetOfUnknownAddressCreatesNothing) {
  State s;
  EXPECT_EQ(s.Get("nobody"), Account{});
  EXPECT_EQ(s.AccountCount(), 0u);
  EXPECT_TRUE(s.Snapshot().empty());
}

TEST(StateCopy, ContractCopiesDoNotShareVmMaps) {
  State s;
  ContractRecord r;
  auto compiled = std::make_shared<zelkscript::CompiledContract>();
  compiled->contract_id = "c1";
  r.compiled = compiled;
  r.vm.params["k"] = "v";
  s.putContract(r);
  // Contract returns a copy whose vm params and oracle_fired map belong to it alone, while
  // findContract reaches the stored record. Only the compiled contract pointer is shared between
  // the two.
  std::optional<ContractRecord> copy = s.Contract("c1");
  ASSERT_TRUE(copy);
  copy->vm.params["k"] = "changed";
  copy->oracle_fired["ref"] = true;
  EXPECT_EQ(s.findContract("c1")->vm.params.at("k"), "v");
  EXPECT_TRUE(s.findContract("c1")->oracle_fired.empty());
  EXPECT_EQ(copy->compiled, s.findContract("c1")->compiled);  // shared on purpose
  EXPECT_FALSE(s.Contract("c2"));
}

TEST(StateUndo, RollbackRestoresChangedCreatedAndContracts) {
  State s;
  s.account("a").balance = 100;
  // beginUndo returns a mark. rollback to that mark reverts balance and nonce changes, removes
  // accounts created since then, and removes contracts stored since then.
  size_t mark = s.beginUndo();
  s.account("a").balance = 1;
  s.account("a").nonce = 9;
  s.account("new").balance = 3;
  ContractRecord r;
  auto compiled = std::make_shared<zelkscript::CompiledContract>();
  compiled->contract_id = "c";
  r.compiled = compiled;
  s.putContract(r);
  s.rollback(mark);
  EXPECT_EQ(s.Get("a"), (Account{100, 0}));
  EXPECT_EQ(s.AccountCount(), 1u);
  EXPECT_EQ(s.ContractCount(), 0u);
}

TEST(StateUndo, NestedLevelsAndCommit) {
  State s;
  size_t outer = s.beginUndo();
  s.account("a").balance = 1;
  size_t inner = s.beginUndo();
  s.account("a").balance = 2;
  // Rolling back the inner level reverts only the change made after it, leaving the outer level's
  // balance of 1.
  s.rollback(inner);
  EXPECT_EQ(s.Get("a").balance, 1u);
  inner = s.beginUndo();
  s.account("a").balance = 3;
  s.commitUndo(inner);
  // A committed inner level folds its changes into the enclosing level. Rolling back outer
  // therefore also reverts the balance of 3 and removes "a", which was created after outer began.
  s.rollback(outer);  // the committed inner level is undone with the outer one
  EXPECT_EQ(s.AccountCount(), 0u);

  size_t m = s.beginUndo();
  s.account("b").balance = 4;
  // With no enclosing level, commitUndo simply keeps the change.
  s.commitUndo(m);
  EXPECT_EQ(s.Get("b").balance, 4u);
}

TEST(StateUndo, RollbackOnACopyLeavesTheSourceAlone) {
  State live;
  for (int i = 0; i < 3000; ++i) live.account("addr" + std::to_string(i)).balance = i;
  // The copy is made by plain assignment. Every 7th of 3000 accounts (429 of them) is zeroed on
  // the copy. The rollback must restore the copy, and the source must never see the zeros.
  State trial = live;
  size_t mark = trial.beginUndo();
  for (int i = 0; i < 3000; i += 7) trial.account("addr" + std::to_string(i)).balance = 0;
  trial.rollback(mark);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(trial.Get("addr" + std::to_string(i)).balance, static_cast<uint64_t>(i));
    ASSERT_EQ(live.Get("addr" + std::to_string(i)).balance, static_cast<uint64_t>(i));
  }
}

TEST(StateJson, AccountAndContractRecordForms) {
  base::JsonWriter w;
  WriteJson(w, Account{5, 2});
  EXPECT_EQ(w.str(), R"({"balance":5,"nonce":2})");

  ContractRecord r;
  auto compiled = std::make_shared<zelkscript::CompiledContract>();
  compiled->contract_id = "id";
  r.compiled = compiled;
  r.vm.contract_id = "id";
  std::string plain;
  {
    base::JsonWriter w2;
    WriteJson(w2, r);
    plain = w2.str();
  }
  // With oracle_fired empty and funded_at unset, neither key is written.
  EXPECT_EQ(plain.find("oracleFired"), std::string::npos);
  EXPECT_EQ(plain.find("fundedAt"), std::string::npos);
  // Entries go in as "b" then "a" but come out in key order. They are written after the other
  // members, with fundedAt last before the closing brace.
  r.oracle_fired["b"] = true;
  r.oracle_fired["a"] = true;
  r.funded_at = 1700000000;
  base::JsonWriter w3;
  WriteJson(w3, r);
  std::string full = w3.str();
  EXPECT_NE(full.find(R"(,"oracleFired":{"a":true,"b":true},"fundedAt":1700000000})"),
            std::string::npos)
      << full;
  // The record's JSON opens with the compiled member.
  EXPECT_EQ(full.rfind(R"({"compiled":{)", 0), 0u) << full;
}

// Ledger application. Blocks here are not mined: the ledger never looks at the header but
// for its height and timestamp.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : alice_(TestWallet(0)), bob_(TestWallet(1)), carol_(TestWallet(2)) {
    state_.account(alice_.Address()).balance = 1'000'000;
  }

  // Only height and timestamp are set on the header, since the ledger reads nothing else from it.
  Block MakeBlock(std::vector<Transaction> txs, uint64_t height = 1) {
    Block b;
    b.header.height = height;
    b.header.timestamp = 1'700'000'030;
    b.transactions = std::move(txs);
    return b;
  }
  // The coinbase nonce stays 1 whatever the block height. The amount is overwritten so tests can
  // claim more or less than allowed, and an empty `to` pays carol.
  Transaction Coinbase(uint64_t amount, std::string to = "") {
    Transaction cb = NewCoinbase(to.empty() ? carol_.Address() : to, 1, 0);
    cb.amount = amount;
    return cb;
  }

  wallet::Wallet alice_, bob_, carol_;
  State state_;
};

TEST_F(ApplyTest, CoinbaseOnlyBlockOfZeroChangesNothingWhateverItsRecipient) {
  State before = state_;
  // A zero coinbase credits nothing, so even a recipient that isn't an address leaves the state as
  // it was. Compare the "invalid recipient" case below, which has amount 1.
  auto fees = applyBlock(state_, MakeBlock({Coinbase(0, "not an address")}));
  ASSERT_TRUE(fees) << fees.error().message();
  EXPECT_EQ(*fees, 0u);
  EXPECT_EQ(state_.Snapshot(), before.Snapshot());
}

TEST_F(ApplyTest, TransferMovesAmountTakesFeeAndPaysItToTheCoinbase) {
  auto fees = applyBlock(
      state_, MakeBlock({Coinbase(BlockReward(1) + 7),
                         SignedTransfer(alice_, bob_.Address(), 1000, 7, 0)}));
  ASSERT_TRUE(fees) << fees.error().message();
  EXPECT_EQ(*fees, 7u);
  // Alice pays amount plus fee, 1'000'000 - 1000 - 7 = 998'993, and her nonce goes from 0 to 1.
  // The fee of 7 reaches carol only through the coinbase.
  EXPECT_EQ(state_.Get(alice_.Address()), (Account{1'000'000 - 1007, 1}));
  EXPECT_EQ(state_.Get(bob_.Address()), (Account{1000, 0}));
  EXPECT_EQ(state_.Get(carol_.Address()), (Account{BlockReward(1) + 7, 0}));
}

TEST_F(ApplyTest, RefusalsLeaveTheStateUnchanged) {
  const std::string a = alice_.Address();
  const std::string b = bob_.Address();
  uint64_t reward = BlockReward(1);
  struct Case {
    const char* name;
    std::vector<Transaction> txs;
    std::string want;
  };
  // The allowed coinbase is reward plus fees, 5'000'000'000 + 5 = 5'000'000'005, so claiming one
  // more is refused with both figures in the message.
  std::vector<Case> cases = {
      {"empty", {}, "core: first transaction must be coinbase"},
      {"transfer first", {SignedTransfer(alice_, b, 1, 0, 0)},
       "core: first transaction must be coinbase"},
      {"two coinbases", {Coinbase(0), Coinbase(0)}, "core: coinbase must be the first transaction"},
      {"claims reward + fees + 1",
       {Coinbase(reward + 5 + 1), SignedTransfer(alice_, b, 1, 5, 0)},
       "core: coinbase reward 5000000006 exceeds allowed 5000000005"},
      {"above max supply", {Coinbase(kMax + 1)}, "core: coinbase amount exceeds maximum supply"},
      {"invalid recipient", {Coinbase(1, "nobody")}, "core: invalid coinbase recipient"},
      {"nonces in the wrong order",
       {Coinbase(0), SignedTransfer(alice_, b, 1, 0, 1), SignedTransfer(alice_, b, 1, 0, 0)},
       "core: bad nonce for " + a + ": have 0, tx 1"},
      {"second tx fails after the first applied",
       {Coinbase(0), SignedTransfer(alice_, b, 1, 0, 0), SignedTransfer(alice_, b, 2'000'000, 0, 1)},
       "core: insufficient funds for " + a},
      {"unsigned", {Coinbase(0), [&] {
                      // Changing the amount after signing leaves a signature made over other
                      // bytes.
                      Transaction t = SignedTransfer(alice_, b, 1, 0, 0);
                      t.amount = 2;
                      return t;
                    }()},
       "core: invalid signature"},
  };
  // Each case is compared with a copy taken before it. The "second tx fails after the first
  // applied" case shows that a block refused part way through also undoes the transfers already
  // applied in it.
  for (Case& c : cases) {
    State before = state_;
    auto fees = applyBlock(state_, MakeBlock(std::move(c.txs)));
    ASSERT_FALSE(fees) << c.name;
    EXPECT_EQ(fees.error().message(), c.want) << c.name;
    EXPECT_EQ(state_.Snapshot(), before.Snapshot()) << c.name;
  }
}

TEST_F(ApplyTest, NoncesInOrderApply) {
  auto fees = applyBlock(state_, MakeBlock({Coinbase(0),
                                            SignedTransfer(alice_, bob_.Address(), 1, 0, 0),
                                            SignedTransfer(alice_, bob_.Address(), 1, 0, 1)}));
  ASSERT_TRUE(fees) << fees.error().message();
  // Nonces 0 then 1 in one block take the sender's nonce to 2.
  EXPECT_EQ(state_.Get(alice_.Address()).nonce, 2u);
}

TEST_F(ApplyTest, ACoinbasePayoutCannotBeSpentInItsOwnBlock) {
  // Bob's only funds come from this block's own coinbase, yet his transfer is refused, so the
  // payout isn't available to transactions in the same block.
  auto fees = applyBlock(state_, MakeBlock({Coinbase(BlockReward(1), bob_.Address()),
                                            SignedTransfer(bob_, alice_.Address(), 1, 0, 0)}));
  ASSERT_FALSE(fees);
  EXPECT_EQ(fees.error().message(), "core: insufficient funds for " + bob_.Address());
}

TEST_F(ApplyTest, LessThanAllowedIsValidAndTheRestIsNotCredited) {
  // Claiming 10 when more is allowed is accepted; only the claimed 10 is credited and the rest is
  // never created.
  auto fees = applyBlock(state_, MakeBlock({Coinbase(10)}));
  ASSERT_TRUE(fees);
  EXPECT_EQ(state_.Get(carol_.Address()).balance, 10u);
}

TEST_F(ApplyTest, RecipientAndCoinbaseOverflowsAndFeeTotal) {
  state_.account(bob_.Address()).balance = kMax;
  // Bob already holds kMax, so receiving 1 more would exceed the supply cap.
  auto r = applyTx(state_, SignedTransfer(alice_, bob_.Address(), 1, 0, 0), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "core: recipient balance overflows");

  State s;
  s.account(carol_.Address()).balance = kMax;
  // Carol holding kMax makes even a coinbase of 1 overflow her balance.
  auto cb = applyBlock(s, MakeBlock({Coinbase(1)}));
  ASSERT_FALSE(cb);
  EXPECT_EQ(cb.error().message(), "core: coinbase balance overflows");

  State rich;
  rich.account(alice_.Address()).balance = kMax;
  rich.account(bob_.Address()).balance = kMax;
  // Each transfer alone is affordable, since 1 + (kMax - 1) = kMax. The two fees together sum to
  // 2·kMax - 2, which is above kMax, so the block fails at the fee total. Alice's already-applied
  // debit is rolled back, which the last check confirms.
  auto total = applyBlock(rich, MakeBlock({Coinbase(0),
                                           SignedTransfer(alice_, carol_.Address(), 1, kMax - 1, 0),
                                           SignedTransfer(bob_, carol_.Address(), 1, kMax - 1, 0)}));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message(), "core: total fees overflow");
  EXPECT_EQ(rich.Get(alice_.Address()), (Account{kMax, 0}));
}

TEST_F(ApplyTest, ApplyTxReportsVerifyErrorsFirst) {
  Transaction t = SignedTransfer(alice_, bob_.Address(), 0, 1, 0);
  // Amount 0 is refused with the verification message before any balance or nonce step is reached.
  auto r = applyTx(state_, t, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "core: transaction amount must be positive");
}

}  // namespace
}  // namespace zelk::core
