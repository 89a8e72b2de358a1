// Apply as a whole: identity check, limits, gas, calls, settled contracts and status changes.
#include "zelkvm/vm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "zelkscript/templates.h"

namespace zelk::zelkvm {
namespace {

using namespace fixture;
using Strings = std::vector<std::string>;

// This is the default cap on the balance after funding, used when the third Limits field is 0.
constexpr uint64_t kTwo62 = uint64_t{1} << 62;

// A contract with one clause that a fund call never fires.
zelkscript::CompiledContract OneIdleClause() {
  return MakeContract({MakeClause("c", "manual", "", {}, {Act("notify")})});
}

// Starting from NewState keeps the identity and parameters matched to c; only status and balance
// are forced.
State WithStatus(const zelkscript::CompiledContract& c, std::string_view status,
                 uint64_t balance = 0) {
  State s = NewState(c);
  s.status = status;
  s.balance = balance;
  return s;
}

TEST(NewState, TakesIdentityAndParameters) {
  auto c = MakeContract({}, {{"buyer", kBuyer}, {"amount", "5"}, {"buyer", kAlice}, {"x", ""}});
  State s = NewState(c);
  EXPECT_EQ(s.contract_id, kContractID);
  EXPECT_EQ(s.address, kCarol);
  EXPECT_EQ(s.status, "deployed");
  EXPECT_EQ(s.balance, 0u);
  EXPECT_TRUE(s.approvals.empty());
  EXPECT_TRUE(s.executed.empty());
  // A later parameter with the same key replaces the earlier one; empty values are kept.
  EXPECT_EQ(s.params, (std::map<std::string, std::string>{
                          {"amount", "5"}, {"buyer", kAlice}, {"x", ""}}));

  // With no parameter list at all, NewState yields an empty map instead of failing.
  c.spec.params.reset();
  EXPECT_TRUE(NewState(c).params.empty());
}

TEST(Apply, RefusesStateOfAnotherContract) {
  auto c = OneIdleClause();
  for (std::string_view status : {kStatusDeployed, kStatusSettled}) {
    State s = WithStatus(c, status);
    // Changing one character of the ID is enough to be refused. A settled state is refused too, so
    // this check comes before the settled shortcut.
    s.contract_id[0] = 'f';
    auto r = Apply(c, s, Invoke(), At(0), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "zelkvm: state does not match contract");
  }
}

TEST(Apply, SettledContractChangesNothingButRefusesFunding) {
  auto c = OneIdleClause();
  State s = WithStatus(c, kStatusSettled, 7);
  s.approvals[kAlice] = 3;
  // The list holds an unknown kind and an invalid approver, which both fail on a live contract. A
  // settled contract skips those checks and returns the state unchanged, with no gas charged.
  for (const Call& call : {Invoke(), Approve(kBob), Oracle(), Call{"bogus", "", 0},
                           Approve("not an address")}) {
    auto r = Apply(c, s, call, At(1000), {});
    ASSERT_TRUE(r.has_value()) << call.kind << ": " << r.error().message();
    EXPECT_EQ(r->state, s) << call.kind;
    EXPECT_TRUE(r->effects.empty());
    EXPECT_TRUE(r->fired.empty());
    EXPECT_EQ(r->gas_used, 0u);
  }
  // The chain takes a funder's money before the run; a silent success would lose it.
  for (uint64_t amount : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
    auto r = Apply(c, s, Fund(amount), At(1000), {});
    ASSERT_FALSE(r.has_value()) << amount;
    EXPECT_EQ(r.error().message(), "zelkvm: contract already settled");
  }
}

TEST(Apply, FundAmountChecks) {
  auto c = OneIdleClause();
  const State fresh = NewState(c);
  // The third field caps the balance a fund may produce; 100 keeps the overflow boundary small.
  const Limits small{1'000'000, 64, 100};
  struct Case {
    uint64_t balance;
    uint64_t amount;
    Limits limits;
    uint64_t want_balance;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      {0, 0, {}, 0, "zelkvm: fund amount must be positive"},
      {0, 100, small, 100, ""},
      {60, 40, small, 100, ""},
      {60, 41, small, 0, "zelkvm: amount overflow"},
      {0, kTwo62, {}, kTwo62, ""},  // default max amount
      {0, kTwo62 + 1, {}, 0, "zelkvm: amount overflow"},
      {1, kTwo62, {}, 0, "zelkvm: amount overflow"},
      {0, kTwo62 + 1, {1'000'000, 64, 0}, 0, "zelkvm: amount overflow"},  // 0 alone: default
      {5, UINT64_MAX - 5, {1'000'000, 64, UINT64_MAX}, UINT64_MAX, ""},
      {6, UINT64_MAX - 5, {1'000'000, 64, UINT64_MAX}, 0, "zelkvm: amount overflow"},  // wraps
  };
  // Each case starts from the same fresh state. With the cap of 100, 60+40 reaches exactly 100 and
  // passes, while 60+41 fails. The default cap allows a sum equal to 2^62 but not above it. A cap
  // of UINT64_MAX lets 5 + (UINT64_MAX-5) through, but 6 + (UINT64_MAX-5) wraps and is still
  // reported as overflow.
  for (const auto& tc : cases) {
    State s = fresh;
    s.balance = tc.balance;
    const State before = s;
    auto r = Apply(c, s, Fund(tc.amount), At(0), tc.limits);
    // The caller's state is left unchanged whether or not the call succeeds.
    EXPECT_EQ(s, before);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.amount << ": " << r.error().message();
      EXPECT_EQ(r->state.balance, tc.want_balance);
      // Funding moves a deployed contract to funded even though the idle clause does not fire.
      EXPECT_EQ(r->state.status, "funded");
    } else {
      ASSERT_FALSE(r.has_value()) << tc.amount;
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

TEST(Apply, ApproveRecordsTimeOfLatestApproval) {
  auto c = OneIdleClause();
  State s = NewState(c);
  // An approval records the call's time against the approver and leaves the status alone.
  auto r = Apply(c, s, Approve(kBob), At(50), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.approvals, (std::map<std::string, int64_t>{{kBob, 50}}));
  EXPECT_EQ(r->state.status, "deployed");
  // A second approval overwrites the earlier time, even with a smaller or negative value.
  r = Apply(c, r->state, Approve(kBob), At(-7), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.approvals.at(kBob), -7);

  // An empty string, a trailing space and invalid bytes are all refused as approver addresses.
  for (std::string from : {std::string(), kBob + " ", std::string("\xff\xfe")}) {
    auto bad = Apply(c, s, Approve(from), At(50), {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "zelkvm: approval from invalid address");
  }
}

TEST(Apply, UnknownCallKind) {
  auto c = OneIdleClause();
  // The error quotes the kind and escapes control and high bytes as \x pairs. Matching is
  // case-sensitive, so "Fund" is unknown.
  for (auto [kind, want] : {std::pair<std::string, std::string>{"Fund", "\"Fund\""},
                            {"", "\"\""},
                            {"x\x01\xff", "\"x\\x01\\xff\""}}) {
    auto r = Apply(c, NewState(c), Call{kind, kAlice, 5}, At(0), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "zelkvm: unknown call kind " + want);
  }
}

TEST(Apply, GasIsChargedInOrderAndLimitIsInclusive) {
  // The unparseable date makes this condition fail, so it stops its clause after being charged
  // for.
  auto never = Cond("after", "never a date");
  struct Case {
    const char* name;
    std::vector<zelkscript::Clause> clauses;
    uint64_t gas;  // the exact amount a successful run uses
  } cases[] = {
      {"trigger does not fire", {MakeClause("c", "on_fund", "", {}, {Act("notify")})}, 200},
      {"unknown trigger", {MakeClause("c", "whenever", "", {}, {Act("notify")})}, 200},
      {"two conditions and an action",
       {MakeClause("c", "manual", "", {Cond("always"), Cond("")}, {Act("notify")})}, 600},
      {"first failing condition stops",
       {MakeClause("c", "manual", "", {never, Cond("always"), Cond("always")}, {Act("lock")})},
       250},
      {"no conditions, no actions", {MakeClause("c", "manual", "", {}, {})}, 200},
      {"split of three",
       {MakeClause("c", "manual", "", {}, {SplitAct("3", kAlice + ":1," + kBob + ":1," +
                                                           kCarol + ":1")})},
       1400},
      {"three clauses",
       {MakeClause("a", "on_fund", "", {}, {}), MakeClause("b", "manual", "", {never}, {}),
        MakeClause("c", "manual", "", {}, {Act("notify"), Act("notify")})},
       200 + 250 + 800},
  };
  // The expected totals follow these costs. Each visited clause costs 200 whether or not its
  // trigger fires, each evaluated condition costs 50 and each simple action costs 300. So the
  // stopped clause costs 200+50 and two notifies cost 200+2*300. The split of three costs 1200
  // beyond its base.
  for (const auto& tc : cases) {
    auto c = MakeContract(tc.clauses);
    State s = WithStatus(c, kStatusFunded, 10);
    // The run is made with exactly the needed gas, with unlimited gas and with one unit less. This
    // shows the limit is inclusive and that the charge does not depend on the limit.
    auto ok = Apply(c, s, Invoke(), At(0), {tc.gas, 64, 0});
    ASSERT_TRUE(ok.has_value()) << tc.name << ": " << ok.error().message();
    EXPECT_EQ(ok->gas_used, tc.gas) << tc.name;
    auto big = Apply(c, s, Invoke(), At(0), {UINT64_MAX, 64, 0});
    ASSERT_TRUE(big.has_value()) << tc.name;
    EXPECT_EQ(big->gas_used, tc.gas) << tc.name;
    auto short_by_one = Apply(c, s, Invoke(), At(0), {tc.gas - 1, 64, 0});
    ASSERT_FALSE(short_by_one.has_value()) << tc.name;
    EXPECT_EQ(short_by_one.error().message(), "zelkvm: out of gas") << tc.name;
  }
}

TEST(Apply, DefaultGasLimitStopsLongContracts) {
  // 5000 idle clauses cost exactly the default 1,000,000; one more is too many.
  std::vector<zelkscript::Clause> clauses;
  for (int i = 0; i < 5000; ++i) {
    clauses.push_back(MakeClause("c" + std::to_string(i), "on_fund", "", {}, {}));
  }
  auto c = MakeContract(clauses);
  auto r = Apply(c, NewState(c), Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->gas_used, 1'000'000u);
  // The extra clause raises the total to 1,000,200, so the whole run fails rather than stopping
  // part way.
  clauses.push_back(MakeClause("last", "on_fund", "", {}, {}));
  c = MakeContract(clauses);
  r = Apply(c, NewState(c), Invoke(), At(0), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "zelkvm: out of gas");
}

TEST(Apply, ExecutedClausesAreSkippedWithoutGas) {
  auto c = MakeContract({MakeClause("done", "manual", "", {}, {Act("notify")}),
                         MakeClause("idle", "on_fund", "", {}, {})});
  State s = NewState(c);
  // Only the first clause is marked, so the 200 comes from the idle clause alone.
  s.executed["done"] = true;
  auto r = Apply(c, s, Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->gas_used, 200u);
  EXPECT_TRUE(r->fired.empty());

  // An entry that is false does not count as executed.
  s.executed["done"] = false;
  // Now done fires for 200+300 on top of idle's 200, giving 700.
  r = Apply(c, s, Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fired, Strings{"done"});
  EXPECT_EQ(r->gas_used, 700u);

  // Two clauses with one ID: the second is skipped once the first has fired.
  c = MakeContract({MakeClause("x", "manual", "", {}, {}), MakeClause("x", "manual", "", {}, {})});
  // Executed is keyed by clause ID, so after the first x fires the second counts as done. With
  // every ID executed, the contract settles for only 200 gas.
  r = Apply(c, NewState(c), Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fired, Strings{"x"});
  EXPECT_EQ(r->gas_used, 200u);
  EXPECT_EQ(r->state.status, "settled");
}

TEST(Apply, ContractWithoutClausesNeverSettles) {
  for (bool absent : {true, false}) {
    auto c = MakeContract({});
    // An absent clause list and an empty one both leave the contract funded for good, and later
    // calls cost nothing.
    if (absent) c.bytecode.clauses.reset();
    auto r = Apply(c, NewState(c), Fund(30), At(0), {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state.status, "funded");
    EXPECT_EQ(r->state.balance, 30u);
    for (const Call& call : {Invoke(), Approve(kAlice), Oracle()}) {
      auto next = Apply(c, r->state, call, At(0), {});
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->gas_used, 0u);
      EXPECT_EQ(next->state.status, "funded");
      EXPECT_EQ(next->state.balance, 30u);
    }
  }
}

TEST(Apply, StatusMovesForward) {
  // "a" pays 4 on funding, "b" pays the rest on invoke, "c" would notify afterwards.
  auto c = MakeContract({MakeClause("a", "on_fund", "", {}, {Act("transfer", kAlice, "4")}),
                         MakeClause("b", "manual", "", {}, {Act("transfer", kBob, "6")}),
                         MakeClause("c", "manual", "", {}, {Act("notify")})});
  State s = NewState(c);
  // Fund adds 10, then clause a pays 4, leaving 6. Clause b has a manual trigger, so it waits.
  auto r = Apply(c, s, Fund(10), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.status, "funded");  // partly paid out
  EXPECT_EQ(r->state.balance, 6u);
  EXPECT_EQ(r->fired, Strings{"a"});

  // The balance reaches 0 at "b": the contract settles and "c" is not even visited.
  r = Apply(c, r->state, Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.status, "settled");
  EXPECT_EQ(r->state.balance, 0u);
  EXPECT_EQ(r->fired, Strings{"b"});
  // The 500 is b's 200 plus its transfer's 300; c is neither charged nor marked as executed.
  EXPECT_EQ(r->gas_used, 500u);
  EXPECT_FALSE(r->state.executed.contains("c"));

  // A clause that empties a never-funded contract does not settle it; firing the last
  // clause does.
  auto unfunded = MakeContract({MakeClause("n", "manual", "", {}, {Act("notify", "", "", "hi")}),
                                MakeClause("m", "on_fund", "", {}, {})});
  // n fires, but the status stays deployed because the contract was never funded, even with a zero
  // balance. m fires only on the fund call, and once every clause has fired the status becomes
  // settled while the 1 is still held.
  r = Apply(unfunded, NewState(unfunded), Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.status, "deployed");
  r = Apply(unfunded, r->state, Fund(1), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.status, "settled");  // every clause fired
  EXPECT_EQ(r->state.balance, 1u);

  // A single clause that fires on invoke settles even a contract that was never funded.
  auto single = MakeContract({MakeClause("n", "manual", "", {}, {Act("notify")})});
  r = Apply(single, NewState(single), Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.status, "settled");
}

TEST(Apply, LeavesItsArgumentsAloneAndFailsWhole) {
  auto c = MakeContract({MakeClause("pay", "manual", "", {}, {Act("transfer", kAlice, "5")}),
                         MakeClause("bad", "manual", "", {}, {Act("burn")})});
  const auto c_before = c;
  State s = WithStatus(c, kStatusFunded, 10);
  s.approvals[kBob] = 1;
  const State s_before = s;
  // pay runs first and would transfer 5, but bad's unknown action fails the call. No partial
  // result is returned, and neither the contract nor the caller's state changes.
  auto r = Apply(c, s, Invoke(), At(0), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "zelkvm: unknown action \"burn\"");
  EXPECT_EQ(s, s_before);
  EXPECT_EQ(c, c_before);

  (*c.bytecode.clauses)[1].actions->clear();
  r = Apply(c, s, Invoke(), At(9), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(s, s_before);
  EXPECT_EQ(r->state.balance, 5u);
}

// The milestone-escrow template with its parameters filled in, compiled.
zelkscript::CompiledContract Escrow(const std::string& amount, const std::string& deadline) {
  const auto* tmpl = zelkscript::TemplateByID("milestone-escrow");
  EXPECT_NE(tmpl, nullptr);
  zelkscript::ContractSpec spec = tmpl->Build(kBuyer, 1'700'000'000);
  const std::map<std::string, std::string> values = {{"buyer", kBuyer}, {"seller", kSeller},
                                                     {"arbiter", kArbiter}, {"amount", amount},
                                                     {"deadline", deadline}};
  // Every template parameter needs an entry in values, since at throws on a missing key.
  for (auto& p : *spec.params) p.value = values.at(p.key);
  auto compiled = zelkscript::Compile(spec);
  return compiled.value();  // throws, and so fails the test, if it did not compile
}

TEST(Apply, EscrowRefundsInTheFundingCallAfterItsDeadline) {
  auto c = Escrow("1000", "2025-01-01T00:00:00Z");
  // This is the deadline itself as Unix seconds, so the refund fires at the deadline instant and
  // not one second earlier.
  const int64_t after = 1735689600;
  auto r = Apply(c, NewState(c), Fund(1000), At(after), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->state.status, "settled");
  EXPECT_EQ(r->state.balance, 0u);
  EXPECT_EQ(r->fired, Strings{"refund"});
  ASSERT_EQ(r->effects.size(), 1u);
  EXPECT_EQ(r->effects[0], (Effect{"refund", kBuyer, 1000, "", "refund"}));
  EXPECT_EQ(r->gas_used, 200 + 200 + 50 + 300u);

  // Once the contract is settled, further approvals, even from the buyer, return the state
  // unchanged with no effects.
  for (const std::string& who : {kBuyer, kArbiter}) {
    auto later = Apply(c, r->state, Approve(who), At(after + 5), {});
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->state, r->state);
    EXPECT_TRUE(later->effects.empty());
  }

  // The refund needs 1000 but only 999 is held, so the fund call fails whole instead of paying out
  // short.
  auto short_funded = Apply(c, NewState(c), Fund(999), At(after), {});
  ASSERT_FALSE(short_funded.has_value());
  EXPECT_EQ(short_funded.error().message(), "zelkvm: insufficient contract balance");

  // Before the deadline the funding is kept and the buyer's approval releases it.
  r = Apply(c, NewState(c), Fund(1000), At(after - 1), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state.status, "funded");
  EXPECT_TRUE(r->fired.empty());
  r = Apply(c, r->state, Approve(kArbiter), At(after - 1), {});  // not the trigger's party
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->fired.empty());
  // The buyer's approval fires release, which pays the seller the full 1000 and settles the
  // contract.
  r = Apply(c, r->state, Approve(kBuyer), At(after - 1), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fired, Strings{"release"});
  EXPECT_EQ(r->effects, (std::vector<Effect>{{"release", kSeller, 1000, "", "release"}}));
  EXPECT_EQ(r->state.status, "settled");
}

TEST(Apply, EmptyParameterReadsItsKey) {
  // With empty values each parameter reads as its own key. The amount "amount" is not a number, so
  // it is accepted at compile time and fails only when release tries to pay it.
  auto c = Escrow("", "");
  auto r = Apply(c, NewState(c), Fund(10), At(0), {});
  ASSERT_TRUE(r.has_value());  // deadline "deadline" is never
  EXPECT_TRUE(r->fired.empty());
  r = Apply(c, r->state, Approve(kBuyer), At(5), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "zelkvm: unresolved or invalid parameter: amount \"amount\"");
}

}  // namespace
}  // namespace zelk::zelkvm
