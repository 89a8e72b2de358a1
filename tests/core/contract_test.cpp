/*
 * Tests the contract side of the ledger: deploy, fund, approve, invoke and oracle operations
 * applied by applyTx to a State, the light-time readiness check, the chain's VM limits, and an
 * escrow carried through mined blocks. The helpers build a ContractSpec from text parameters and
 * clauses, compile it for its contract ID and wrap it in a ContractOp that SignedOp signs.
 * ContractLedgerTest applies each transaction to a copy of its State and keeps the copy only on
 * success, so a refusal can be checked to leave the snapshot unchanged. ContractChainTest sends
 * the same operations through Blockchain::AddBlock, where fees go to the block's miner.
 */
#include "core/contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/quote.h"
#include "core/blockchain.h"
#include "core/reward.h"
#include "core/test_chain.h"
#include "interplanetary/lighttime.h"
#include "zelkscript/compile.h"

namespace zelk::core {
namespace {

using testing::NextBlock;
using testing::SignedOp;
using testing::TestWallet;
using zelkscript::Action;
using zelkscript::Clause;
using zelkscript::ContractSpec;

// Equals the max_amount of contractLimits(), as ChainLimits checks. A recipient balance set to it
// makes a further credit of 1 fail as an overflow.
constexpr uint64_t kMax = 22'999'999'976'900'000;
// The default block time given to applyTx; a first funding at this time records funded_at == kT.
constexpr int64_t kT = 1'700'000'500;

// Each parameter uses its key for both of the first two fields, has type "text" and the given
// value. params is emplaced even when the list is empty, so the clause-less "empty" spec still has
// a parameter list.
ContractSpec Spec(std::string name, std::vector<std::pair<std::string, std::string>> params,
                  std::vector<Clause> clauses) {
  ContractSpec s;
  s.schema = "zelkscript/v1";
  s.name = std::move(name);
  s.params.emplace();
  for (auto& [key, value] : params) s.params->push_back({key, key, "text", value, false});
  s.clauses = std::move(clauses);
  return s;
}

// The trigger pairs a kind with the parameter or oracle ref it waits on, for example "on_approval"
// with "arbiter". The conditions are emplaced but empty, so the clause fires on its trigger alone.
Clause MakeClause(std::string id, std::string trigger, std::string ref,
                  std::vector<Action> actions) {
  Clause c;
  c.id = std::move(id);
  c.trigger = {std::move(trigger), std::move(ref)};
  c.conditions.emplace();
  c.actions = std::move(actions);
  return c;
}

// The recipient and the amount may name a parameter ("seller", "amount") or give a literal amount
// such as "400". The last two fields stay empty.
Action Pay(std::string type, std::string to, std::string amount) {
  return Action{std::move(type), std::move(to), std::move(amount), "", ""};
}

// Dereferences the compile result directly, so it may only be called on specs that compile.
std::string IdOf(const ContractSpec& spec) { return zelkscript::Compile(spec)->contract_id; }

// A deploy carries the spec and no contract ID. Other kinds name the contract and, for oracle ops,
// the parameter whose address must sign.
ContractOp Deploy(ContractSpec spec) { return ContractOp{"deploy", "", std::move(spec), ""}; }
ContractOp On(std::string kind, std::string id, std::string ref = "") {
  return ContractOp{std::move(kind), std::move(id), std::nullopt, std::move(ref)};
}

class ContractLedgerTest : public ::testing::Test {
 protected:
  // Only alice (1,000,000) and carol (1,000) are funded. Bob and dave start empty, which the
  // insufficient-funds and zero-fee cases rely on. The "junk" parameter is not an address, for the
  // oracle-ref refusal, and id_ is computed before any deploy.
  ContractLedgerTest()
      : alice_(TestWallet(0)), bob_(TestWallet(1)), carol_(TestWallet(2)), dave_(TestWallet(3)) {
    state_.account(alice_.Address()).balance = 1'000'000;
    state_.account(carol_.Address()).balance = 1'000;
    escrow_ = Spec("escrow",
                   {{"seller", bob_.Address()}, {"arbiter", carol_.Address()}, {"amount", "1000"},
                    {"feed", dave_.Address()}, {"junk", "not an address"}},
                   {MakeClause("release", "on_approval", "arbiter",
                               {Pay("release", "seller", "amount")})});
    id_ = IdOf(escrow_);
  }

  // Applies on a copy and keeps it only on success, as a block would.
  base::Result<uint64_t> Apply(const Transaction& tx, int64_t at = kT) {
    State trial = state_;
    auto fee = applyTx(trial, tx, at);
    if (fee) state_ = trial;
    return fee;
  }
  uint64_t Nonce(const wallet::Wallet& w) { return state_.Get(w.Address()).nonce; }
  void MustApply(const Transaction& tx, int64_t at = kT) {
    auto r = Apply(tx, at);
    ASSERT_TRUE(r) << r.error().message();
  }

  wallet::Wallet alice_, bob_, carol_, dave_;
  ContractSpec escrow_;
  std::string id_;
  State state_;
};

// Fee 25 leaves alice 999,975 with nonce 1. funded_at 0 and an empty oracle_fired mark a contract
// that has not yet been funded or fired.
TEST_F(ContractLedgerTest, DeployCostsItsFeeAndStoresAFreshRecord) {
  MustApply(SignedOp(alice_, Deploy(escrow_), 0, 25, 0));
  EXPECT_EQ(state_.Get(alice_.Address()), (Account{1'000'000 - 25, 1}));
  std::optional<ContractRecord> r = state_.Contract(id_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->compiled->contract_id, id_);
  EXPECT_EQ(r->vm.status, "deployed");
  EXPECT_EQ(r->vm.balance, 0u);
  EXPECT_EQ(r->vm.params.at("seller"), bob_.Address());
  EXPECT_EQ(r->funded_at, 0);
  EXPECT_TRUE(r->oracle_fired.empty());
  // The contract address's own account is never touched.
  EXPECT_EQ(state_.Get(r->compiled->contract_address), Account{});
}

// Each case starts from the state after one deploy by alice, whose nonce is then 1.
TEST_F(ContractLedgerTest, Refusals) {
  MustApply(SignedOp(alice_, Deploy(escrow_), 0, 0, 0));
  const std::string a = alice_.Address();
  ContractSpec empty = Spec("empty", {}, {});
  struct Case {
    const char* name;
    Transaction tx;
    std::string want;
  };
  // The case names record which check wins when two would fail. Bob has no funds, so the
  // clause-less deploy with fee 1 stops on funds before compiling, and funding the unknown "feed"
  // stops as unknown before his zero balance is checked. Carol's 1,000 falls short of 1000 + 1 and
  // of a fee of 1001.
  std::vector<Case> cases = {
      {"nonce", SignedOp(alice_, On("invoke", id_), 0, 0, 5),
       "core: bad nonce for " + a + ": have 1, tx 5"},
      {"deploy twice, other sender", SignedOp(carol_, Deploy(escrow_), 0, 0, 0),
       "core: contract already deployed"},
      {"deploy fee above balance, before compiling", SignedOp(bob_, Deploy(empty), 0, 1, 0),
       "core: insufficient funds for " + bob_.Address()},
      {"no clauses", SignedOp(alice_, Deploy(empty), 0, 0, 1), "core: contract has no clauses"},
      {"fund unknown, before the balance", SignedOp(bob_, On("fund", "feed"), 5, 0, 0),
       "core: unknown contract"},
      {"fund above balance", SignedOp(carol_, On("fund", id_), 1000, 1, 0),
       "core: insufficient funds for " + carol_.Address()},
      {"approve unknown", SignedOp(carol_, On("approve", "x"), 0, 0, 0), "core: unknown contract"},
      {"invoke fee above balance", SignedOp(carol_, On("invoke", id_), 0, 1001, 0),
       "core: insufficient funds for " + carol_.Address()},
      {"oracle unknown", SignedOp(dave_, On("oracle", "x", "feed"), 0, 0, 0),
       "core: unknown contract"},
      {"oracle ref without parameter", SignedOp(dave_, On("oracle", id_, "nope"), 0, 0, 0),
       "core: contract has no oracle authority for ref \"nope\""},
      {"oracle ref not an address", SignedOp(dave_, On("oracle", id_, "junk"), 0, 0, 0),
       "core: contract has no oracle authority for ref \"junk\""},
      {"oracle by another", SignedOp(carol_, On("oracle", id_, "feed"), 0, 0, 0),
       "core: oracle op not signed by the authorized oracle"},
      {"oracle fee above balance", SignedOp(dave_, On("oracle", id_, "feed"), 0, 1, 0),
       "core: insufficient funds for " + dave_.Address()},
  };
  for (Case& c : cases) {
    // A refused operation must leave every account and contract exactly as before, nonce included.
    State before = state_;
    auto r = Apply(c.tx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(state_.Snapshot(), before.Snapshot()) << c.name;
  }
}

TEST_F(ContractLedgerTest, FundApproveReleaseThenSettled) {
  MustApply(SignedOp(alice_, Deploy(escrow_), 0, 0, 0));
  // 1,000,000 − 1000 − 3 = 998,997, and the nonce goes from 1 to 2.
  MustApply(SignedOp(alice_, On("fund", id_), 1000, 3, 1), kT);
  EXPECT_EQ(state_.Get(alice_.Address()), (Account{1'000'000 - 1003, 2}));
  EXPECT_EQ(state_.Contract(id_)->vm.balance, 1000u);
  EXPECT_EQ(state_.Contract(id_)->vm.status, "funded");
  EXPECT_EQ(state_.Contract(id_)->funded_at, kT);
  // A later top-up of 10 at kT + 100 raises the contract balance to 1010 but keeps the first
  // funding time.
  MustApply(SignedOp(alice_, On("fund", id_), 10, 0, 2), kT + 100);
  EXPECT_EQ(state_.Contract(id_)->funded_at, kT);  // only the first funding counts

  // The arbiter's approval releases the amount parameter to the seller.
  MustApply(SignedOp(carol_, On("approve", id_), 0, 4, 0), kT + 200);
  // The release pays the "amount" parameter, 1000, leaving 1010 − 1000 = 10 in the contract. Carol
  // pays fee 4: 1000 − 4 = 996.
  EXPECT_EQ(state_.Get(bob_.Address()).balance, 1000u);
  EXPECT_EQ(state_.Get(carol_.Address()), (Account{996, 1}));
  EXPECT_EQ(state_.Contract(id_)->vm.balance, 10u);
  EXPECT_EQ(state_.Contract(id_)->vm.executed.at("release"), true);
  EXPECT_EQ(state_.Contract(id_)->vm.status, "settled");  // every clause has fired

  // Funding a settled contract is refused: the sender keeps amount and fee.
  State before = state_;
  // Nonce 3 is alice's next, so the refusal comes from the settled contract and not from the
  // nonce.
  auto refused = Apply(SignedOp(alice_, On("fund", id_), 50, 1, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "core: contract execution: zelkvm: contract already settled");
  EXPECT_EQ(state_.Snapshot(), before.Snapshot());

  // Approving or invoking a settled contract changes nothing but takes the fee.
  auto vm_before = state_.Contract(id_)->vm;
  // Carol's fee of 6 takes her from 996 to 990 and her nonce to 2, while the VM state compares
  // equal to the earlier copy.
  MustApply(SignedOp(carol_, On("invoke", id_), 0, 6, 1));
  EXPECT_EQ(state_.Get(carol_.Address()), (Account{990, 2}));
  EXPECT_EQ(state_.Contract(id_)->vm, vm_before);
}

// The clause fires on funding and tries to pay 500 out of 100, so the whole fund op is refused.
TEST_F(ContractLedgerTest, FailedFundingSetsNoFundingTime) {
  // Funding runs the refund at once, which needs more than the contract holds.
  ContractSpec greedy = Spec("greedy", {{"buyer", alice_.Address()}},
                             {MakeClause("refund", "on_fund", "", {Pay("refund", "buyer", "500")})});
  MustApply(SignedOp(alice_, Deploy(greedy), 0, 0, 0));
  auto r = Apply(SignedOp(alice_, On("fund", IdOf(greedy)), 100, 0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "core: contract execution: zelkvm: insufficient contract balance");
  // The record is still the one left by the deploy, and alice has only the deploy's nonce
  // increment.
  EXPECT_EQ(state_.Contract(IdOf(greedy))->funded_at, 0);
  EXPECT_EQ(state_.Get(alice_.Address()), (Account{1'000'000, 1}));
}

// The manual "later" clause is never invoked here. The oracle op pays 400 from the 1000 funded,
// leaving 600.
TEST_F(ContractLedgerTest, OracleFiresAndPays) {
  ContractSpec feed = Spec("feed", {{"seller", bob_.Address()}, {"feed", dave_.Address()}},
                           {MakeClause("pay", "on_oracle", "feed", {Pay("transfer", "seller", "400")}),
                            MakeClause("later", "manual", "", {})});
  std::string id = IdOf(feed);
  MustApply(SignedOp(alice_, Deploy(feed), 0, 0, 0));
  MustApply(SignedOp(alice_, On("fund", id), 1000, 0, 1));
  // Dave holds nothing, yet his nonce still advances to 1.
  MustApply(SignedOp(dave_, On("oracle", id, "feed"), 0, 0, 0));  // fee 0 needs no balance
  EXPECT_EQ(state_.Get(bob_.Address()).balance, 400u);
  EXPECT_EQ(state_.Get(dave_.Address()).nonce, 1u);
  auto r = state_.Contract(id);
  EXPECT_EQ(r->oracle_fired, (std::map<std::string, bool>{{"feed", true}}));
  EXPECT_EQ(r->vm.balance, 600u);
}

// Payouts 3 + 4 + 0 reach bob as 7. The second contract tests a credit that would pass the maximum
// amount.
TEST_F(ContractLedgerTest, PayoutsCreditEachEffectAndCheckOverflow) {
  // Two payouts to one recipient credit it twice; a zero payout moves nothing.
  ContractSpec twice = Spec("twice", {{"to", bob_.Address()}},
                            {MakeClause("pay", "manual", "",
                                        {Pay("transfer", "to", "3"), Pay("release", "to", "4"),
                                         Pay("transfer", "to", "0")})});
  std::string id = IdOf(twice);
  MustApply(SignedOp(alice_, Deploy(twice), 0, 0, 0));
  MustApply(SignedOp(alice_, On("fund", id), 10, 0, 1));
  MustApply(SignedOp(alice_, On("invoke", id), 0, 0, 2));
  EXPECT_EQ(state_.Get(bob_.Address()).balance, 7u);

  ContractSpec over = Spec("over", {{"to", carol_.Address()}},
                           {MakeClause("pay", "manual", "", {Pay("transfer", "to", "1")})});
  MustApply(SignedOp(alice_, Deploy(over), 0, 0, 3));
  MustApply(SignedOp(alice_, On("fund", IdOf(over)), 10, 0, 4));
  // Set directly on the state so that carol holds kMax before the invoke; the payout of 1 then
  // overflows and the contract keeps its 10.
  state_.account(carol_.Address()).balance = kMax;
  auto r = Apply(SignedOp(alice_, On("invoke", IdOf(over)), 0, 0, 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "core: contract effect overflows recipient balance");
  EXPECT_EQ(state_.Contract(IdOf(over))->vm.balance, 10u);
}

// The ref "dest" is resolved through the contract's parameter to "mars". Readiness needs funded_at
// plus the truncated Earth–Mars round trip to be at most the given time, and funded_at 0 counts as
// never funded.
TEST(LightTime, ReadyAfterTheRoundTripSinceFunding) {
  ContractSpec spec = Spec("ip", {{"dest", "mars"}},
                           {MakeClause("go", "on_light_time", "dest", {})});
  ContractRecord r;
  r.compiled = std::make_shared<const zelkscript::CompiledContract>(*zelkscript::Compile(spec));
  r.vm = zelkvm::NewState(*r.compiled);
  const int64_t t = 1'760'000'000;
  EXPECT_FALSE(lightReady(r, "dest", t));  // never funded

  auto lt = interplanetary::Compute("earth", "mars", {t, 0});
  ASSERT_TRUE(lt);
  auto round_trip = static_cast<int64_t>(std::trunc(lt->round_trip_seconds));
  r.funded_at = t - round_trip;
  EXPECT_TRUE(lightReady(r, "dest", t));
  EXPECT_TRUE(lightReady(r, "mars", t));  // a body named directly
  // One second short of the round trip: not ready.
  r.funded_at = t - round_trip + 1;
  EXPECT_FALSE(lightReady(r, "dest", t));
  EXPECT_FALSE(lightReady(r, "pluto", t + 1'000'000'000));  // unknown body: never

  r.funded_at = t - round_trip;
  // light_ready holds exactly the on_light_time ref "dest", and oracle_fired mirrors the record's
  // empty map.
  zelkvm::Context ctx = buildContext(r, t);
  EXPECT_EQ(ctx.now, t);
  EXPECT_EQ(ctx.light_ready, (std::map<std::string, bool>{{"dest", true}}));
  EXPECT_TRUE(ctx.oracle_fired.empty());
}

// The chain's VM limits: gas 2,000,000, at most 128 split recipients, and kMax as the largest
// amount.
TEST(ContractLimits, ChainLimits) {
  zelkvm::Limits l = contractLimits();
  EXPECT_EQ(l.gas_limit, 2'000'000u);
  EXPECT_EQ(l.max_split_recipients, 128);
  EXPECT_EQ(l.max_amount, kMax);
}

// The whole life of an escrow through real mined blocks.
class ContractChainTest : public testing::ChainFixture {};

// Alice mines block 1 to fund herself, and carol mines blocks 2 to 4 carrying the deploy (fee 10),
// the funding of 2000 (fee 5), and then approve and oracle together.
TEST_F(ContractChainTest, EscrowThroughMinedBlocks) {
  wallet::Wallet alice = TestWallet(0), bob = TestWallet(1), carol = TestWallet(2),
                 dave = TestWallet(3);
  ContractSpec escrow =
      Spec("escrow", {{"seller", bob.Address()}, {"arbiter", carol.Address()}, {"amount", "1000"},
                      {"feed", dave.Address()}},
           {MakeClause("release", "on_approval", "arbiter", {Pay("release", "seller", "amount")}),
            MakeClause("bonus", "on_oracle", "feed", {Pay("transfer", "seller", "250")})});
  std::string id = IdOf(escrow);
  uint64_t reward = BlockReward(1);

  Extend(alice.Address());
  Extend(carol.Address(), {.txs = {SignedOp(alice, Deploy(escrow), 0, 10, 0)}});
  Extend(carol.Address(), {.txs = {SignedOp(alice, On("fund", id), 2000, 5, 1)}});
  ASSERT_TRUE(chain_->Contract(id));
  EXPECT_EQ(chain_->Contract(id)->vm.balance, 2000u);
  // funded_at is the timestamp of the block that carried the first funding.
  EXPECT_EQ(chain_->Contract(id)->funded_at, chain_->Tip()->header.timestamp);

  Extend(carol.Address(), {.txs = {SignedOp(carol, On("approve", id), 0, 2, 0),
                                   SignedOp(dave, On("oracle", id, "feed"), 0, 0, 0)}});
  // 1000 from the release plus 250 from the oracle bonus. Both clauses have fired, the contract is
  // settled, and 2000 − 1250 = 750 remains.
  EXPECT_EQ(chain_->Account(bob.Address()).balance, 1250u);
  // reward − 10 − (2000 + 5) = reward − 2015. The nonce is 2 after deploy and fund.
  EXPECT_EQ(chain_->Account(alice.Address()), (Account{reward - 10 - 2005, 2}));
  // Carol mined blocks 2 to 4, so her own fee comes back to her.
  EXPECT_EQ(chain_->Account(carol.Address()), (Account{3 * reward + 10 + 5 + 2 - 2, 1}));
  auto record = chain_->Contract(id);
  EXPECT_EQ(record->vm.balance, 750u);
  EXPECT_EQ(record->vm.status, "settled");

  // A block funding the settled contract is refused whole; alice keeps amount and fee.
  Block refused = NextBlock(*chain_->Tip(), carol.Address(),
                            {.txs = {SignedOp(alice, On("fund", id), 100, 1, 2)}});
  // One refused transaction rejects the whole block, so the height stays 4 and alice's balance and
  // nonce are unchanged.
  auto r = chain_->AddBlock(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "core: contract execution: zelkvm: contract already settled");
  EXPECT_EQ(chain_->Account(alice.Address()), (Account{reward - 10 - 2005, 2}));
  EXPECT_EQ(chain_->Height(), 4u);
}

}  // namespace
}  // namespace zelk::core
