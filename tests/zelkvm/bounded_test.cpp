// A large parameter value is worked on once per call, however often the clauses name it: the
// bytes a call allocates do not grow with the number of references, and results and gas stay
// those of the plain rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "fixtures.h"
#include "zelkvm/vm.h"

namespace {
// Bytes handed out by operator new on this thread; the VM allocates only through it.
thread_local uint64_t t_allocated = 0;
}  // namespace

// Every form of new and delete below goes to malloc and free, so the pairs still match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  t_allocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  t_allocated += n;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zelk::zelkvm {
namespace {

using namespace fixture;
using Strings = std::vector<std::string>;

constexpr size_t kValueBytes = 100'000;

// "big" is kValueBytes long: zeros in front of a tail, so "42" reads as an amount and "100" as a
// deadline in full ("x" is neither, nor an address). "a" and "b" are addresses; Alice approved.
struct Case {
  zelkscript::CompiledContract contract;
  State state;
  Call call = Invoke();
  Context ctx;
};

Case Build(std::vector<zelkscript::Clause> clauses, const std::string& tail, uint64_t balance,
           int64_t now) {
  Case s;
  std::string big(kValueBytes - tail.size(), '0');
  big += tail;
  s.contract = MakeContract(std::move(clauses), {{"big", big}, {"a", kAlice}, {"b", kBob}});
  s.state = NewState(s.contract);
  s.state.status = kStatusFunded;
  s.state.balance = balance;
  s.state.approvals[kAlice] = 1;
  s.ctx = At(now);
  return s;
}

std::string Repeat(const std::string& part, int n, const std::string& sep) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + part;
  return out;
}

zelkscript::Clause Manual(std::vector<zelkscript::Condition> conds,
                          std::vector<zelkscript::Action> acts = {}) {
  return MakeClause("k", "manual", "", std::move(conds), std::move(acts));
}

// A shape names "big" n times; want is the outcome of the plain rules for that n.
struct Shape {
  std::string name;
  std::function<Case(int)> build;
  std::function<Result(const Case&, int)> want;
};

// A shape whose clause fires has that one clause only, so firing settles the contract.
Result Outcome(const Case& s, Strings fired, uint64_t gas, uint64_t balance,
               std::vector<Effect> effects = {}) {
  Result r{s.state, std::move(effects), std::move(fired), gas};
  r.state.balance = balance;
  for (const auto& id : r.fired) r.state.executed[id] = true;
  if (!r.fired.empty()) r.state.status = kStatusSettled;
  return r;
}

std::vector<Shape> Shapes() {
  return {
      {"party list over a value no one approved",
       [](int n) {
         return Build({Manual({Cond("any_approved", Repeat("big", n, ","))})}, "x", 5, 0);
       },
       [](const Case& s, int) { return Outcome(s, {}, 200 + 50, 5); }},
      {"all parties, the large one first",
       [](int n) {
         return Build({Manual({Cond("all_approved", Repeat(" big ", n, ",") + ",a")})}, "x", 5,
                      0);
       },
       [](const Case& s, int) { return Outcome(s, {}, 200 + 50, 5); }},
      {"signed_by many conditions, each holding through its last party",
       [](int n) {
         return Build({Manual(std::vector(n, Cond("signed_by", "big,big,a")))}, "x", 5, 0);
       },
       [](const Case& s, int n) { return Outcome(s, {"k"}, 200 + 50 * n, 5); }},
      {"amount conditions",
       [](int n) {
         return Build({Manual(std::vector(n, Cond("amount_at_least", "", "big")))}, "42", 42, 0);
       },
       [](const Case& s, int n) { return Outcome(s, {"k"}, 200 + 50 * n, 42); }},
      {"before conditions reading the value for an empty ref",
       [](int n) {
         return Build({Manual(std::vector(n, Cond("before", "", "big")))}, "100", 5, 99);
       },
       [](const Case& s, int n) { return Outcome(s, {"k"}, 200 + 50 * n, 5); }},
      {"after conditions",
       [](int n) { return Build({Manual(std::vector(n, Cond("after", "big")))}, "100", 5, 100); },
       [](const Case& s, int n) { return Outcome(s, {"k"}, 200 + 50 * n, 5); }},
      {"deadline triggers not yet due",
       [](int n) {
         std::vector<zelkscript::Clause> clauses;
         for (int i = 0; i < n; ++i) {
           clauses.push_back(MakeClause("c" + std::to_string(i), "on_deadline", "big", {}, {}));
         }
         return Build(clauses, "100", 5, 99);
       },
       [](const Case& s, int n) { return Outcome(s, {}, 200 * uint64_t(n), 5); }},
      {"transfers of a padded amount",
       [](int n) {
         return Build({Manual({}, std::vector(n, Act("transfer", "a", "big", "n")))}, "1",
                      uint64_t(n), 0);
       },
       [](const Case& s, int n) {
         return Outcome(s, {"k"}, 200 + 300 * uint64_t(n), 0,
                        std::vector(n, Effect{"transfer", kAlice, 1, "n", "k"}));
       }},
      {"splits of a padded total",
       [](int n) {
         return Build({Manual({}, std::vector(n, SplitAct("big", "a:2, b :1")))}, "3",
                      3 * uint64_t(n) + 1, 0);
       },
       [](const Case& s, int n) {
         std::vector<Effect> effects;
         for (int i = 0; i < n; ++i) {
           effects.push_back({"transfer", kAlice, 2, "", "k"});
           effects.push_back({"transfer", kBob, 1, "", "k"});
         }
         return Outcome(s, {"k"}, 200 + (300 + 2 * 300) * uint64_t(n), 1, effects);
       }},
  };
}

struct Measured {
  Result result;
  uint64_t bytes = 0;
};

Measured Measure(const Case& s) {
  const uint64_t before = t_allocated;
  auto r = Apply(s.contract, s.state, s.call, s.ctx, {});
  const uint64_t bytes = t_allocated - before;
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return {r ? std::move(*r) : Result{}, bytes};
}

TEST(Bounded, ResultsAndGasFollowThePlainRules) {
  for (const auto& shape : Shapes()) {
    for (int n : {1, 3, 40}) {
      const Case s = shape.build(n);
      EXPECT_EQ(Measure(s).result, shape.want(s, n)) << shape.name << ", n=" << n;
    }
  }
}

TEST(Bounded, BytesAllocatedDoNotGrowWithReferences) {
  // Each extra reference may cost a few small records (effects, shares), never a copy of the
  // value; the state copy holds the value once and resolving it may copy it once more.
  constexpr uint64_t kPerReference = 2048;
  static_assert(40 * kPerReference < kValueBytes);
  for (const auto& shape : Shapes()) {
    const uint64_t few = Measure(shape.build(40)).bytes;
    const uint64_t many = Measure(shape.build(80)).bytes;
    EXPECT_LT(many, few + 40 * kPerReference) << shape.name << ": " << few << " -> " << many;
    EXPECT_LT(many, 4 * kValueBytes + 80 * kPerReference) << shape.name;
  }
}

TEST(Bounded, EffectsShareTheirClauseID) {
  // Every effect names its clause: a long ID is held once, not once per action.
  auto build = [](int n) {
    std::vector<zelkscript::Action> acts(n, zelkscript::Action{.type = "notify", .note = "n"});
    return Build({MakeClause(std::string(kValueBytes, 'k'), "manual", "", {}, std::move(acts))}, "x",
                 5, 0);
  };
  const Case forty = build(40);
  const Case eighty = build(80);
  const Measured few = Measure(forty);
  const Measured many = Measure(eighty);
  ASSERT_EQ(many.result.effects.size(), 80u);
  EXPECT_EQ(many.result.effects.back().clause.str(), std::string(kValueBytes, 'k'));
  EXPECT_LT(many.bytes, few.bytes + 40 * 2048) << few.bytes << " -> " << many.bytes;
}

}  // namespace
}  // namespace zelk::zelkvm
