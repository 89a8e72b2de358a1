#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "wallet/keys.h"
#include "zelkscript/compile.h"
#include "zelkscript/render.h"
#include "zelkscript/templates.h"

namespace zelk::zelkscript {
namespace {

CompiledContract MustCompile(const ContractSpec& s) {
  auto r = Compile(s);
  EXPECT_TRUE(r.has_value());
  return r.value_or(CompiledContract{});
}

// Works for any type with a WriteJson overload and checks that the writer reported no failure.
template <class T>
std::string ToJson(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  EXPECT_FALSE(w.failed());
  return w.Take();
}

TEST(Compile, TemplateIdentityAndParts) {
  ContractSpec s = TemplateByID("milestone-escrow")->Build("author-1", 1700000000);
  CompiledContract c = MustCompile(s);
  // From a separate script over the written-out template.
  EXPECT_EQ(c.contract_id, "5ccfc2fc42f99ec5b85c90a662a04fa57b3013577987f37cd88af8d1f0b1b842");
  EXPECT_EQ(c.contract_address, "WX8mw7JMjaSVZS3PRoYzz5Zt8kfgkNrq6a");
  EXPECT_TRUE(wallet::ValidateAddress(c.contract_address));
  EXPECT_EQ(c.zelkscript, Render(s));
  EXPECT_EQ(c.warnings, Lint(s));
  EXPECT_EQ(c.bytecode.schema, "zelkvm/0.1-preview");
  EXPECT_EQ(c.bytecode.contract_id, c.contract_id);
  EXPECT_EQ(c.bytecode.network, "earth");
  // Params keep spec order, with only key and type.
  EXPECT_EQ(c.bytecode.params,
            (std::vector<BytecodeParam>{{"buyer", "address"},
                                        {"seller", "address"},
                                        {"arbiter", "address"},
                                        {"amount", "amount"},
                                        {"deadline", "date"}}));
  EXPECT_EQ(c.bytecode.clauses, s.clauses);
  EXPECT_EQ(c.spec, s);
  EXPECT_EQ(MustCompile(s), c);  // no clock, no randomness
}

TEST(Compile, EmptyAndAbsentParamsDifferInIdNotBytecode) {
  ContractSpec absent;
  ContractSpec empty;
  empty.params.emplace();
  CompiledContract a = MustCompile(absent), e = MustCompile(empty);
  // The canonical texts differ (null versus []), so the id and address differ even though both
  // bytecode forms serialize params as [].
  EXPECT_NE(a.contract_id, e.contract_id);
  EXPECT_NE(a.contract_address, e.contract_address);
  EXPECT_NE(ToJson(a.bytecode).find(R"("params":[],"clauses":null)"), std::string::npos);
  EXPECT_NE(ToJson(e.bytecode).find(R"("params":[],"clauses":null)"), std::string::npos);
  EXPECT_TRUE(wallet::ValidateAddress(a.contract_address));
  EXPECT_TRUE(wallet::ValidateAddress(e.contract_address));
}

TEST(Compile, AnythingCompilesWarningsTellWhy) {
  ContractSpec s;
  Clause c;
  c.name = "x";
  c.trigger = {"on_nothing", ""};
  c.actions = std::vector<Action>{{"burn", "", "", "", ""}};
  s.clauses = std::vector<Clause>{c};
  CompiledContract cc = MustCompile(s);
  // The unknown trigger and action types compile with no warning about them; only the missing
  // contract name is reported. An empty spec gets both warnings, in the order shown.
  EXPECT_EQ(cc.warnings, (std::vector<std::string>{"Contract has no name."}));
  EXPECT_EQ(cc.bytecode.clauses, s.clauses);
  EXPECT_EQ(MustCompile(ContractSpec{}).warnings,
            (std::vector<std::string>{"Contract has no name.",
                                      "Contract has no clauses; it cannot do anything."}));
}

TEST(Compile, JsonForm) {
  ContractSpec s;
  s.schema = "zelkscript/v1";
  s.name = "<n>";
  s.network = "earth";
  s.params = std::vector<Param>{{"k", "K", "amount", "5", true}};
  Clause c;
  c.id = "c1";
  c.name = "c";
  c.trigger = {"manual", ""};
  c.actions = std::vector<Action>{{"lock", "", "k", "", ""}};
  s.clauses = std::vector<Clause>{c};
  s.created_at = 7;
  CompiledContract cc = MustCompile(s);
  ASSERT_TRUE(cc.warnings.empty());
  // Members follow struct order, not the alphabet. An empty author renders as <unset> and a clause
  // without conditions as "when always". "conditions" is null while an empty "warnings" is [], and
  // the spec's param keeps "required":true.
  EXPECT_EQ(ToJson(cc),
            R"({"contractId":")" + cc.contract_id + R"(","contractAddress":")" +
                cc.contract_address +
                R"(","zelkscript":"contract \"\u003cn\u003e\" {\n  network earth\n  author )"
                R"(\u003cunset\u003e\n  param k: amount = \"5\" required\n\n  clause \"c\" {\n)"
                R"(    on manual\n    when always\n    do lock(k)\n  }\n}",)"
                R"("bytecode":{"schema":"zelkvm/0.1-preview","contractId":")" +
                cc.contract_id +
                R"(","network":"earth","params":[{"key":"k","type":"amount"}],)"
                R"("clauses":[{"id":"c1","name":"c","trigger":{"type":"manual"},"conditions":null,)"
                R"("actions":[{"type":"lock","amount":"k"}]}]},"warnings":[],)"
                R"("spec":{"schema":"zelkscript/v1","name":"\u003cn\u003e","description":"",)"
                R"("author":"","network":"earth","params":[{"key":"k","label":"K","type":"amount",)"
                R"("value":"5","required":true}],"clauses":[{"id":"c1","name":"c",)"
                R"("trigger":{"type":"manual"},"conditions":null,"actions":[{"type":"lock",)"
                R"("amount":"k"}]}],"createdAt":7}})");
}

TEST(Compile, EveryTemplateAddressIsAWalletAddress) {
  for (const Template& t : Templates()) {
    // A negative createdAt still compiles, and every id is 64 characters long.
    CompiledContract c = MustCompile(t.Build("someone", -5));
    EXPECT_EQ(c.contract_id.size(), 64u) << t.id;
    EXPECT_TRUE(wallet::ValidateAddress(c.contract_address)) << t.id;
  }
}

}  // namespace
}  // namespace zelk::zelkscript
