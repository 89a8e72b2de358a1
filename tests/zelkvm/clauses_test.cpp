// Triggers, conditions, actions and weighted splits, each run through Apply.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "zelkvm/vm.h"

namespace zelk::zelkvm {
namespace {

using namespace fixture;
using Strings = std::vector<std::string>;
using Params = std::vector<std::pair<std::string, std::string>>;

// Each case builds trigger clause "t" next to a clause whose trigger is "never", sets the
// approvals, applies one call, and expects "t" alone in fired exactly when fires is set. The cases
// show that manual fires only on Invoke and on_fund only on Fund. on_light_time and on_oracle fire
// on any call kind once their key is true in the matching Context map. Trigger kinds are matched
// case-sensitively, so "Manual" and "" do not fire.
TEST(Triggers, FireByKindAndFacts) {
  struct Case {
    std::string type, ref;
    Call call;
    // The second member is the light-time map and the third the oracle map; a key set true in the
    // wrong map leaves on_light_time or on_oracle unfired.
    Context ctx;
    // Parameters a trigger ref may name: "due" gives on_deadline its time, while an empty or
    // absent value lets on_approval fire on any approver instead of reading the ref as a literal
    // party.
    Params params;
    // Maps a party address to its approval time; an Approve made at time 0 does not fire
    // on_approval, matching the rule that a time of 0 counts as no approval.
    std::map<std::string, int64_t> approvals;  // before the call
    bool fires;
  } cases[] = {
      {"manual", "", Invoke(), At(0), {}, {}, true},
      {"manual", "", Oracle(), At(0), {}, {}, false},
      {"manual", "", Fund(1), At(0), {}, {}, false},
      {"on_fund", "", Fund(1), At(0), {}, {}, true},
      {"on_fund", "", Invoke(), At(0), {}, {}, false},
      {"on_approval", "", Approve(kAlice), At(1), {}, {}, true},
      {"on_approval", "", Invoke(), At(1), {}, {{kAlice, 1}}, false},
      {"on_approval", "buyer", Approve(kAlice), At(1), {{"buyer", kBuyer}}, {}, false},
      {"on_approval", "buyer", Approve(kBuyer), At(1), {{"buyer", kBuyer}}, {}, true},
      // The named party approved earlier; anyone's approval now fires it.
      {"on_approval", "buyer", Approve(kAlice), At(1), {{"buyer", kBuyer}}, {{kBuyer, 9}}, true},
      {"on_approval", "buyer", Approve(kBuyer), At(0), {{"buyer", kBuyer}}, {}, false},  // Now 0
      // A missing or empty parameter fires on any valid approval; the ref is no literal.
      {"on_approval", "buyer", Approve(kAlice), At(1), {{"buyer", ""}}, {}, true},
      {"on_approval", "buyer", Approve(kAlice), At(1), {}, {}, true},
      {"on_approval", kBuyer, Approve(kAlice), At(1), {}, {}, true},
      {"on_deadline", "100", Invoke(), At(100), {}, {}, true},
      {"on_deadline", "100", Invoke(), At(99), {}, {}, false},
      {"on_deadline", "due", Fund(1), At(100), {{"due", "1970-01-01T00:01:40Z"}}, {}, true},
      {"on_deadline", "due", Approve(kAlice), At(100), {{"due", "30d"}}, {}, false},
      {"on_deadline", "", Invoke(), At(INT64_MAX - 1), {}, {}, false},
      {"on_deadline", "-5", Oracle(), At(-5), {}, {}, true},
      {"on_light_time", "mars", Invoke(), Context{0, {{"mars", true}}, {}}, {}, {}, true},
      {"on_light_time", "mars", Fund(1), Context{0, {{"mars", true}}, {}}, {}, {}, true},
      {"on_light_time", "mars", Invoke(), Context{0, {{"mars", false}}, {}}, {}, {}, false},
      {"on_light_time", "mars", Invoke(), Context{0, {}, {{"mars", true}}}, {}, {}, false},
      {"on_oracle", "feed", Oracle(), Context{0, {}, {{"feed", true}}}, {}, {}, true},
      {"on_oracle", "feed", Invoke(), Context{0, {}, {{"feed", true}}}, {}, {}, true},
      {"on_oracle", "feed", Oracle(), Context{0, {{"feed", true}}, {}}, {}, {}, false},
      {"Manual", "", Invoke(), At(0), {}, {}, false},
      {"", "", Invoke(), At(0), {}, {}, false},
  };
  for (const auto& tc : cases) {
    // The "never" clause does not fire, so comparing fired with {"t"} also checks that an
    // unmatched clause is left out.
    auto c = MakeContract({MakeClause("t", tc.type, tc.ref, {}, {}),
                           MakeClause("idle", "never", "", {}, {})},
                          tc.params);
    State s = NewState(c);
    s.approvals = tc.approvals;
    auto r = Apply(c, s, tc.call, tc.ctx, {});
    // A trigger that does not match is no error: every case must return a value, and only fired
    // differs.
    ASSERT_TRUE(r.has_value()) << tc.type << " " << tc.ref << ": " << r.error().message();
    EXPECT_EQ(r->fired, tc.fires ? Strings{"t"} : Strings{})
        << tc.type << " " << tc.ref << " on " << tc.call.kind;
  }
}

// Manual clause "k" carries one condition, so an Invoke fires it exactly when that condition
// holds. after holds once now reaches the deadline (100 at 100) and before only while now is below
// it. signed_by and any_approved hold when any listed party approved. all_approved ignores
// duplicates and blank parts but fails on an empty list. Unknown or miscased kinds fail quietly
// instead of erroring.
TEST(Conditions, HoldByKind) {
  // "min" lets amount_at_least read its threshold through a ref; "blank" is empty, so an after
  // deadline naming it never arrives.
  const Params params = {{"a", kAlice}, {"b", kBob}, {"c", kCarol}, {"due", "100"},
                         {"min", "50"}, {"blank", ""}};
  // Alice approved, Bob approved with the time 0 (not approved), Carol not at all.
  const std::map<std::string, int64_t> approvals = {{kAlice, 7}, {kBob, 0}};
  struct Case {
    zelkscript::Condition cond;
    int64_t now;
    // The contract balance that amount_at_least compares with: 50 meets a threshold of 50, 49 does
    // not.
    uint64_t balance;
    bool holds;
  } cases[] = {
      {Cond(""), 0, 0, true},
      {Cond("always", "whatever", "x"), 0, 0, true},
      {Cond("after", "due"), 100, 0, true},
      {Cond("after", "due"), 99, 0, false},
      {Cond("before", "due"), 99, 0, true},
      {Cond("before", "due"), 100, 0, false},
      {Cond("after", "", "100"), 100, 0, true},     // the value stands in for an empty ref
      {Cond("after", "200", "100"), 100, 0, false},  // a ref wins over the value
      {Cond("before", "30d"), INT64_MAX - 1, 0, true},  // never comes
      {Cond("after", "30d"), INT64_MAX - 1, 0, false},
      {Cond("after", "blank"), INT64_MAX - 1, 0, false},
      {Cond("signed_by", "a"), 0, 0, true},
      {Cond("signed_by", "b"), 0, 0, false},
      {Cond("signed_by", "c, b, a"), 0, 0, true},
      {Cond("any_approved", "b,c"), 0, 0, false},
      {Cond("any_approved", kAlice), 0, 0, true},  // a literal party
      {Cond("any_approved", ""), 0, 0, false},
      {Cond("all_approved", "a"), 0, 0, true},
      {Cond("all_approved", "a,a, ,"), 0, 0, true},
      {Cond("all_approved", "a,c"), 0, 0, false},
      {Cond("all_approved", "a,b"), 0, 0, false},
      {Cond("all_approved", ""), 0, 0, false},
      {Cond("all_approved", " , "), 0, 0, false},
      {Cond("amount_at_least", "", "min"), 0, 50, true},
      {Cond("amount_at_least", "", "min"), 0, 49, false},
      {Cond("amount_at_least", "min"), 0, 50, true},            // the ref when no value
      {Cond("amount_at_least", "min", " 60 "), 0, 59, false},   // a value wins over the ref
      {Cond("amount_at_least", "", "0"), 0, 0, true},
      {Cond("light_time_elapsed", "mars"), 0, 0, true},
      {Cond("light_time_elapsed", "venus"), 0, 0, false},
      {Cond("light_time_elapsed", "moon"), 0, 0, false},
      {Cond("maybe"), 0, 0, false},
      {Cond("Always"), 0, 0, false},
  };
  for (const auto& tc : cases) {
    auto c = MakeContract({MakeClause("k", "manual", "", {tc.cond}, {}),
                           MakeClause("idle", "never", "", {}, {})},
                          params);
    State s = NewState(c);
    s.status = kStatusFunded;
    s.balance = tc.balance;
    // Bob's approval time of 0 is what makes signed_by "b" and all_approved "a,b" fail.
    s.approvals = approvals;
    // mars is true and venus false in the light-time map, while moon sits only in the oracle map,
    // so light_time_elapsed holds for mars alone.
    Context ctx{tc.now, {{"mars", true}, {"venus", false}}, {{"moon", true}}};
    auto r = Apply(c, s, Invoke(), ctx, {});
    ASSERT_TRUE(r.has_value()) << tc.cond.type << ": " << r.error().message();
    EXPECT_EQ(r->fired, tc.holds ? Strings{"k"} : Strings{})
        << tc.cond.type << " ref=" << tc.cond.ref << " value=" << tc.cond.value;
  }
}

// Unlike an unknown condition kind, an amount that cannot be read fails the whole Apply with the
// resolver's message, even though the clause has no actions.
TEST(Conditions, UnreadableAmountFailsTheCall) {
  struct Case {
    zelkscript::Condition cond;
    std::string error;
  } cases[] = {
      {Cond("amount_at_least", "", "lots"),
       "zelkvm: unresolved or invalid parameter: amount \"lots\""},
      {Cond("amount_at_least"), "zelkvm: unresolved or invalid parameter: amount \"\""},
      {Cond("amount_at_least", "", "4611686018427387905"), "zelkvm: amount overflow"},
  };
  // The last case parses as an unsigned number but exceeds what the default Limits allow, so it
  // reports overflow instead of an invalid parameter.
  for (const auto& tc : cases) {
    auto c = MakeContract({MakeClause("k", "manual", "", {tc.cond}, {})});
    auto r = Apply(c, NewState(c), Invoke(), At(0), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.error);
  }
}

// One clause's actions run against a set balance; effects and left are checked only on success,
// and a non-empty error expects Apply to fail with exactly that message.
struct ActionCase {
  std::vector<zelkscript::Action> actions;
  uint64_t balance;
  std::vector<Effect> effects;  // when error is empty
  uint64_t left;
  std::string error;
};

// "amt" is padded with spaces to show amounts being trimmed, and "blank" is empty, so it fails as
// an address or amount. Each case fires "k" from a funded state at time 0 under the given limits.
void RunActionCases(const std::vector<ActionCase>& cases, Limits limits = {}) {
  const Params params = {{"seller", kSeller}, {"amt", " 30 "}, {"blank", ""}, {"bob", kBob}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    auto c = MakeContract({MakeClause("k", "manual", "", {}, tc.actions),
                           MakeClause("idle", "never", "", {}, {})},
                          params);
    State s = NewState(c);
    s.status = kStatusFunded;
    s.balance = tc.balance;
    auto r = Apply(c, s, Invoke(), At(0), limits);
    // On failure only the message is compared; no partial effects or balance are inspected.
    if (!tc.error.empty()) {
      ASSERT_FALSE(r.has_value()) << "case " << i;
      EXPECT_EQ(r.error().message(), tc.error) << "case " << i;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << "case " << i << ": " << r.error().message();
    EXPECT_EQ(r->effects, tc.effects) << "case " << i;
    EXPECT_EQ(r->state.balance, tc.left) << "case " << i;
    EXPECT_EQ(r->fired, Strings{"k"}) << "case " << i;
  }
}

// Effects list kind, recipient, amount, note and the firing clause id. transfer, release and
// refund take their amount from the balance, and later actions see what earlier ones left, so 60
// then 41 from 100 fails. lock and notify emit an empty recipient and zero amount, pass their note
// through and keep the balance, so lock can ask for 5 against 3.
TEST(Actions, MoveMoneyOrNotify) {
  const std::string bad_amount = "zelkvm: unresolved or invalid parameter: amount ";
  const std::string bad_address = "zelkvm: unresolved or invalid parameter: address ";
  // Unknown kinds, including "Transfer" and "", fail with the kind quoted.
  RunActionCases({
      {{Act("transfer", "seller", "amt", "n1")}, 100, {{"transfer", kSeller, 30, "n1", "k"}}, 70,
       ""},
      {{Act("release", kAlice, "100"), Act("refund", "bob", "0")},
       100,
       {{"release", kAlice, 100, "", "k"}, {"refund", kBob, 0, "", "k"}},
       0,
       ""},
      {{Act("lock", "seller", "5", "held"), Act("notify", "", "", "\xff")},
       3,
       {{"lock", "", 0, "held", "k"}, {"notify", "", 0, "\xff", "k"}},
       3,
       ""},
      {{}, 5, {}, 5, ""},
      {{Act("transfer", "seller", "101")}, 100, {}, 0, "zelkvm: insufficient contract balance"},
      {{Act("transfer", "seller", "60"), Act("transfer", "seller", "41")},
       100,
       {},
       0,
       "zelkvm: insufficient contract balance"},
      // The amount is resolved before the recipient.
      {{Act("transfer", "nobody", "x")}, 100, {}, 0, bad_amount + "\"x\""},
      {{Act("transfer", "nobody", "1")}, 100, {}, 0, bad_address + "\"nobody\""},
      {{Act("refund", "blank", "1")}, 100, {}, 0, bad_address + "\"blank\""},
      {{Act("release", "seller", "blank")}, 100, {}, 0, bad_amount + "\"blank\""},
      {{Act("transfer", "seller", "4611686018427387905")}, 100, {}, 0, "zelkvm: amount overflow"},
      {{Act("Transfer", "seller", "1")}, 100, {}, 0, "zelkvm: unknown action \"Transfer\""},
      {{Act("")}, 100, {}, 0, "zelkvm: unknown action \"\""},
  });
}

// Joins pairs with commas and no spaces, e.g. {{p,"1"},{q,"3"}} gives "p:1,q:3" and an empty list
// gives ""; stray commas are appended by hand where a test needs them.
std::string Entries(std::initializer_list<std::pair<std::string, std::string>> list) {
  std::string out;
  for (const auto& [party, weight] : list) {
    if (!out.empty()) out += ',';
    out += party + ":" + weight;
  }
  return out;
}

// The effect each split entry yields: a transfer with no note, credited to clause "k".
Effect Pay(const std::string& to, uint64_t amount) { return {"transfer", to, amount, "", "k"}; }

// Each entry gets floor(total * weight / sum), and the remainder goes to the largest weight, with
// the earliest entry winning ties. For 10 split 1:3:3 (sum 7) the floors are 1, 4 and 4, so the
// leftover 1 goes to Bob, giving him 5, and the balance of 15 keeps 5. For 100 split three ways,
// Alice gets 34.
TEST(Splits, SharesAndRemainder) {
  const auto abc = Entries({{kAlice, "1"}, {kBob, "1"}, {kCarol, "1"}});
  // The total "amt" reads as 30 and "bob" resolves through its parameter, while "01" reads as 1,
  // giving 20 and 10. A party listed twice gets one transfer per entry, and a total of 0 still
  // yields a zero transfer for each entry.
  RunActionCases({
      {{SplitAct("100", abc)}, 100, {Pay(kAlice, 34), Pay(kBob, 33), Pay(kCarol, 33)}, 0, ""},
      {{SplitAct("10", Entries({{kAlice, "1"}, {kBob, "3"}, {kCarol, "3"}}))},
       15,
       {Pay(kAlice, 1), Pay(kBob, 5), Pay(kCarol, 4)},
       5,
       ""},
      // White space around entries, parties and weights; parties through parameters.
      {{SplitAct("amt", " bob : 2 ,\t" + kAlice + ":01 ")},
       30,
       {Pay(kBob, 20), Pay(kAlice, 10)},
       0,
       ""},
      {{SplitAct("0", abc)}, 0, {Pay(kAlice, 0), Pay(kBob, 0), Pay(kCarol, 0)}, 0, ""},
      {{SplitAct("7", Entries({{kAlice, "1"}, {kAlice, "1"}}))},
       7,
       {Pay(kAlice, 4), Pay(kAlice, 3)},
       0,
       ""},
  });
}

// The total is resolved before any entry. An empty list has no recipients, but any empty entry,
// even a lone ",", and an entry without a colon are malformed. Weights must be positive plain
// decimals that fit 64 bits, after one colon. A weight sum above what the default Limits allow
// reports overflow.
TEST(Splits, Refusals) {
  const std::string ab = Entries({{kAlice, "1"}, {kBob, "1"}});
  const std::string bad_address = "zelkvm: unresolved or invalid parameter: address ";
  RunActionCases({
      {{SplitAct("1", "")}, 10, {}, 0, "zelkvm: split has no recipients"},
      {{SplitAct("1", ab + ",")}, 10, {}, 0, "zelkvm: malformed split entry"},
      {{SplitAct("1", ab + ",,")}, 10, {}, 0, "zelkvm: malformed split entry"},
      {{SplitAct("1", kAlice)}, 10, {}, 0, "zelkvm: malformed split entry"},
      {{SplitAct("1", ",")}, 10, {}, 0, "zelkvm: malformed split entry"},
      {{SplitAct("1", kAlice + ":0")}, 10, {}, 0, "zelkvm: invalid split weight"},
      {{SplitAct("1", kAlice + ":-1")}, 10, {}, 0, "zelkvm: invalid split weight"},
      {{SplitAct("1", kAlice + ":1.5")}, 10, {}, 0, "zelkvm: invalid split weight"},
      {{SplitAct("1", kAlice + ":")}, 10, {}, 0, "zelkvm: invalid split weight"},
      {{SplitAct("1", kAlice + ":18446744073709551616")}, 10, {}, 0,
       "zelkvm: invalid split weight"},
      {{SplitAct("1", kAlice + ":1:2")}, 10, {}, 0, "zelkvm: invalid split weight"},
      {{SplitAct("1", ":1")}, 10, {}, 0, bad_address + "\"\""},
      {{SplitAct("1", "nobody:1")}, 10, {}, 0, bad_address + "\"nobody\""},
      // The party is read before the weight, the total before any entry.
      {{SplitAct("1", "nobody:0")}, 10, {}, 0, bad_address + "\"nobody\""},
      {{SplitAct("x", ab + ",")}, 10, {}, 0,
       "zelkvm: unresolved or invalid parameter: amount \"x\""},
      {{SplitAct("11", ab)}, 10, {}, 0, "zelkvm: insufficient contract balance"},
      {{SplitAct("1", Entries({{kAlice, "4611686018427387904"}, {kBob, "1"}}))}, 10, {}, 0,
       "zelkvm: amount overflow"},
      {{SplitAct("1", Entries({{kAlice, "18446744073709551615"}, {kBob, "1"}}))}, 10, {}, 0,
       "zelkvm: amount overflow"},
  });
}

// The default limit admits all 64 of Alice's entries. Entries are counted before any is read, so
// the junk and empty trailing entries report the limit, not a malformed entry.
TEST(Splits, RecipientLimit) {
  std::string entries;
  for (int i = 0; i < 64; ++i) entries += (i ? "," : "") + kAlice + ":1";
  // The default limit takes exactly 64 entries.
  RunActionCases({{{SplitAct("64", entries)}, 64, std::vector<Effect>(64, Pay(kAlice, 1)), 0, ""},
                  {{SplitAct("65", entries + "," + kBob + ":1")}, 65, {}, 0,
                   "zelkvm: too many split recipients"},
                  // Counted before any entry is read.
                  {{SplitAct("1", entries + ",junk,")}, 65, {}, 0,
                   "zelkvm: too many split recipients"}});
  // A given gas limit keeps the given recipient limit, even 0.
  RunActionCases({{{SplitAct("1", kAlice + ":1")}, 1, {Pay(kAlice, 1)}, 0, ""}},
                 {1'000'000, 1, 0});
  // The second Limits field is the recipient limit; 0 here and -3 below refuse even a single entry
  // rather than taking the default.
  RunActionCases({{{SplitAct("1", kAlice + ":1")}, 1, {}, 0, "zelkvm: too many split recipients"}},
                 {1'000'000, 0, 0});
  RunActionCases({{{SplitAct("1", kAlice + ":1")}, 1, {}, 0, "zelkvm: too many split recipients"}},
                 {1'000'000, -3, 0});
}

// Products are taken in 128 bits so total * weight cannot wrap. In the first case the floors leave
// 2 over, which goes to Bob as the largest weight. Weights summing to exactly UINT64_MAX split
// with no remainder, and UINT64_MAX divides evenly by 3. Only a weight sum past UINT64_MAX is
// refused.
TEST(Splits, ProductsNearTwoToThe64) {
  // Expected shares from python3's integers: floor(total * w / sum), remainder to the largest.
  const uint64_t total = UINT64_MAX;
  // With the last field at UINT64_MAX a total of UINT64_MAX is accepted, where the default Limits
  // report overflow for far smaller amounts.
  const Limits wide{1'000'000, 64, UINT64_MAX};
  RunActionCases(
      {
          {{SplitAct("18446744073709551615",
                     Entries({{kAlice, "4611686018427387904"},
                              {kBob, "9223372036854775807"},
                              {kCarol, "3"}}))},
           total,
           {Pay(kAlice, 6148914691236517204ULL), Pay(kBob, 12297829382473034406ULL + 2),
            Pay(kCarol, 3)},
           0,
           ""},
          {{SplitAct("18446744073709551615",
                     Entries({{kAlice, "18446744073709551614"}, {kBob, "1"}}))},
           total,
           {Pay(kAlice, 18446744073709551614ULL), Pay(kBob, 1)},
           0,
           ""},
          {{SplitAct("18446744073709551615", Entries({{kAlice, "1"}, {kBob, "1"}, {kCarol, "1"}}))},
           total,
           {Pay(kAlice, 6148914691236517205ULL), Pay(kBob, 6148914691236517205ULL),
            Pay(kCarol, 6148914691236517205ULL)},
           0,
           ""},
          {{SplitAct("1", Entries({{kAlice, "9223372036854775808"},
                                   {kBob, "9223372036854775808"}}))},
           total,
           {},
           0,
           "zelkvm: amount overflow"},
      },
      wide);
}

// Clause "quiet" still fires with its actions removed, emits nothing, and is the only entry in
// executed; the never-firing clause gets no entry.
TEST(Actions, EmptyClauseFiresWithoutEffects) {
  auto c = MakeContract({MakeClause("quiet", "manual", "", {Cond("always")}, {}),
                         MakeClause("idle", "never", "", {}, {})});
  c.bytecode.clauses->front().actions.reset();  // an absent list acts like an empty one
  auto r = Apply(c, NewState(c), Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fired, Strings{"quiet"});
  EXPECT_TRUE(r->effects.empty());
  EXPECT_EQ(r->state.executed, (std::map<std::string, bool>{{"quiet", true}}));
}

}  // namespace
}  // namespace zelk::zelkvm
