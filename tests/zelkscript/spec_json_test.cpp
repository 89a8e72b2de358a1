/*
 * Checks the JSON form of a ContractSpec in both directions: WriteJson through base::JsonWriter,
 * and SpecFromJson back into a base::Result. The tests pin member order and omission rules. They
 * keep absent, null and empty lists distinct across a round trip, and make type mismatches errors.
 * They also cover case-insensitive member names, the limit on decoded list size, the full int64
 * range of createdAt, and escaping that keeps CanonicalJSON unchanged after a reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "zelkscript/canonical.h"
#include "zelkscript/spec.h"
#include "zelkscript/templates.h"

namespace zelk::zelkscript {
namespace {

// Fails the running test if the writer reports failure, but still returns whatever text it
// produced.
std::string ToJson(const ContractSpec& s) {
  base::JsonWriter w;
  WriteJson(w, s);
  EXPECT_FALSE(w.failed());
  return w.Take();
}

base::Result<ContractSpec> Read(std::string_view text) { return SpecFromJson(text); }

// Top-level order is schema, name, description, author, network, params, clauses, createdAt.
// Conditions and actions write only their non-empty members, so value, splits and note never
// appear here.
TEST(SpecJson, TemplateFormInFieldOrder) {
  // "value" always present, "required" only when true; lists in order.
  EXPECT_EQ(
      ToJson(TemplateByID("multisig-treasury")->Build("author-1", 1700000000)),
      R"({"schema":"zelkscript/v1","name":"Multisig Treasury","description":"Quorum-controlled payout.",)"
      R"("author":"author-1","network":"earth","params":[)"
      R"({"key":"signerA","label":"Signer A","type":"address","value":"","required":true},)"
      R"({"key":"signerB","label":"Signer B","type":"address","value":"","required":true},)"
      R"({"key":"signerC","label":"Signer C","type":"address","value":""},)"
      R"({"key":"payee","label":"Payee","type":"address","value":"","required":true},)"
      R"x({"key":"amount","label":"Amount (flux)","type":"amount","value":"","required":true}],)x"
      R"("clauses":[{"id":"payout","name":"Quorum payout","trigger":{"type":"on_approval","ref":"signerA"},)"
      R"("conditions":[{"type":"all_approved","ref":"signerA,signerB"}],)"
      R"("actions":[{"type":"transfer","to":"payee","amount":"amount"}]}],"createdAt":1700000000})");
}

// Slicing from the key to the first closing brace isolates one param object, because param objects
// contain no nested braces.
TEST(SpecJson, OptionalRequiredAndValues) {
  ContractSpec s = TemplateByID("milestone-escrow")->Build("a", 1);
  std::string j = ToJson(s);
  for (const char* key : {"arbiter", "deadline"}) {
    std::string p = std::string(R"({"key":")") + key;
    size_t at = j.find(p);
    ASSERT_NE(at, std::string::npos) << key;
    std::string obj = j.substr(at, j.find('}', at) - at);
    EXPECT_EQ(obj.find("required"), std::string::npos) << obj;
    EXPECT_NE(obj.find(R"("value":"")"), std::string::npos) << obj;
  }
  EXPECT_NE(ToJson(TemplateByID("interplanetary-transfer")->Build("a", 1))
                .find(R"({"key":"destination","label":"Destination body","type":"text","value":"mars","required":true})"),
            std::string::npos);
}

// Top-level strings and clause id, name and trigger type are written even when empty, and absent
// params is written as null. A trigger ref and every condition or action member other than type
// appear only when non-empty.
TEST(SpecJson, EveryOptionalMemberOmittedWhenEmpty) {
  ContractSpec s;
  Clause c;
  c.conditions = std::vector<Condition>{{"always", "", ""}, {"before", "r", "v"}};
  c.actions = std::vector<Action>{{"notify", "", "", "", ""}, {"split", "t", "a", "s", "n"}};
  s.clauses = std::vector<Clause>{c};
  EXPECT_EQ(ToJson(s),
            R"({"schema":"","name":"","description":"","author":"","network":"","params":null,)"
            R"("clauses":[{"id":"","name":"","trigger":{"type":""},)"
            R"("conditions":[{"type":"always"},{"type":"before","ref":"r","value":"v"}],)"
            R"("actions":[{"type":"notify"},{"type":"split","to":"t","amount":"a","splits":"s","note":"n"}]}],)"
            R"("createdAt":0})");
}

// Absent and null lists both read as absent and write back as null. An empty list reads as
// present-but-empty and writes back as []. The same three-way split holds for a clause's
// conditions and actions below.
TEST(SpecJson, AbsentNullAndEmptyListsSurviveRoundTrip) {
  struct Case {
    std::string in;
    bool present;
    std::string out_fragment;
  } cases[] = {
      {R"({})", false, R"("params":null,"clauses":null)"},
      {R"({"params":null,"clauses":null})", false, R"("params":null,"clauses":null)"},
      {R"({"params":[],"clauses":[]})", true, R"("params":[],"clauses":[])"},
  };
  for (const auto& c : cases) {
    auto s = Read(c.in);
    ASSERT_TRUE(s.has_value()) << c.in;
    EXPECT_EQ(s->params.has_value(), c.present) << c.in;
    EXPECT_EQ(s->clauses.has_value(), c.present) << c.in;
    std::string out = ToJson(*s);
    EXPECT_NE(out.find(c.out_fragment), std::string::npos) << out;
    auto again = Read(out);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *s);
  }

  auto s = Read(R"({"clauses":[{"id":"a"},{"id":"b","conditions":null,"actions":[]},)"
                R"({"id":"c","conditions":[],"actions":null}]})");
  ASSERT_TRUE(s.has_value());
  const auto& cl = *s->clauses;
  EXPECT_FALSE(cl[0].conditions.has_value());
  EXPECT_FALSE(cl[0].actions.has_value());
  EXPECT_FALSE(cl[1].conditions.has_value());
  ASSERT_TRUE(cl[1].actions.has_value());
  EXPECT_TRUE(cl[1].actions->empty());
  ASSERT_TRUE(cl[2].conditions.has_value());
  EXPECT_TRUE(cl[2].conditions->empty());
  EXPECT_FALSE(cl[2].actions.has_value());
  auto again = Read(ToJson(*s));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *s);
  EXPECT_EQ(*CanonicalJSON(*again), *CanonicalJSON(*s));
}

TEST(SpecJson, TemplatesRoundTrip) {
  for (const Template& t : Templates()) {
    // An arbitrary author and a negative createdAt must both come back equal after writing and
    // reading.
    ContractSpec s = t.Build("WauthorAddress", -42);
    auto back = Read(ToJson(s));
    ASSERT_TRUE(back.has_value()) << t.id;
    EXPECT_EQ(*back, s) << t.id;
  }
}

// Unknown members are skipped at any depth and never written back. A null element in params or
// clauses, a null trigger or a null required yields a default record or field, and null createdAt
// reads as 0.
TEST(SpecJson, UnknownMembersDroppedNullsAreZeroRecords) {
  auto s = Read(R"({"name":"n","extra":{"deep":[1,2]},"params":[null,{"key":"k","zzz":true,)"
                R"("required":null}],"clauses":[null,{"trigger":null,"conditions":[null],)"
                R"("actions":[{"type":"lock","unknown":"x"}]}],"createdAt":null})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->name, "n");
  ASSERT_EQ(s->params->size(), 2u);
  EXPECT_EQ((*s->params)[0], Param{});
  EXPECT_EQ((*s->params)[1].key, "k");
  EXPECT_FALSE((*s->params)[1].required);
  ASSERT_EQ(s->clauses->size(), 2u);
  EXPECT_EQ((*s->clauses)[0], Clause{});
  EXPECT_EQ((*s->clauses)[1].trigger, Trigger{});
  ASSERT_EQ((*s->clauses)[1].conditions->size(), 1u);
  EXPECT_EQ((*s->clauses)[1].actions->front().type, "lock");
  EXPECT_EQ(s->created_at, 0);
  EXPECT_EQ(ToJson(*s).find("extra"), std::string::npos);
  EXPECT_EQ(ToJson(*s).find("unknown"), std::string::npos);
}

// A wrong JSON kind fails the whole read instead of being skipped. The top level must be an
// object, lists arrays, records objects, and required a boolean, not 1 or "yes". createdAt must be
// an integer literal within int64, so 1.0 and 1e3 are refused although whole.
TEST(SpecJson, WrongTypesAreErrors) {
  const char* bad[] = {
      R"([])",
      R"("spec")",
      R"({"name":5})",
      R"({"schema":true})",
      R"({"params":{}})",
      R"({"params":"x"})",
      R"({"params":[5]})",
      R"({"params":[{"value":5000}]})",
      R"({"params":[{"required":"yes"}]})",
      R"({"params":[{"required":1}]})",
      R"({"clauses":[[]]})",
      R"({"clauses":[{"trigger":"manual"}]})",
      R"({"clauses":[{"trigger":{"ref":1}}]})",
      R"({"clauses":[{"conditions":{}}]})",
      R"({"clauses":[{"conditions":[{"value":[]}]}]})",
      R"({"clauses":[{"actions":[{"splits":{}}]}]})",
      R"({"clauses":[{"actions":[1]}]})",
      R"({"createdAt":1.5})",
      R"({"createdAt":1.0})",
      R"({"createdAt":1e3})",
      R"({"createdAt":"5"})",
      R"({"createdAt":9223372036854775808})",
      R"({"createdAt":-9223372036854775809})",
      R"({"createdAt":true})",
  };
  for (const char* text : bad) {
    auto s = Read(text);
    EXPECT_FALSE(s.has_value()) << text;
  }
}

// Member names match case-insensitively at the top level and inside params.
TEST(SpecJson, MemberNamesIgnoreCaseAndListsStayBounded) {
  auto s = Read(R"({"NAME":"X","Params":[{"KEY":"k","Required":true}],"createdat":7})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->name, "X");
  ASSERT_TRUE(s->params.has_value());
  EXPECT_EQ(s->params->front().key, "k");
  EXPECT_TRUE(s->params->front().required);
  EXPECT_EQ(s->created_at, 7);

  // A list of empty records would build far more than its text: refused once it passes a
  // fixed multiple of the input, while a genuine spec of the same count is far under it.
  std::string junk = R"({"clauses":[)";
  // About 600 kB of "{}" elements, no leading comma on the first; decoding them must fail with the
  // size message, not build the list.
  for (int i = 0; i < 200000; ++i) junk += i ? ",{}" : "{}";
  junk += "]}";
  auto big = Read(junk);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "json: decoded value too large");
}

// Both int64 bounds are read exactly; one past either bound is an error in WrongTypes.
TEST(SpecJson, CreatedAtIntegerRange) {
  auto lo = Read(R"({"createdAt":-9223372036854775808})");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->created_at, INT64_MIN);
  auto hi = Read(R"({"createdAt":9223372036854775807})");
  ASSERT_TRUE(hi.has_value());
  EXPECT_EQ(hi->created_at, INT64_MAX);
}

// A bare null reads as the default spec, unlike [] or a string, which WrongTypes rejects.
TEST(SpecJson, NullSpecIsZeroSpec) {
  auto s = SpecFromJson("null");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, ContractSpec{});
}

TEST(SpecJson, ReplyFormEscapesHtmlAndInvalidBytes) {
  ContractSpec s;
  s.name = "<a&b>\xff";
  std::string j = ToJson(s);
  EXPECT_NE(j.find(R"("name":"\u003ca\u0026b\u003e\ufffd")"), std::string::npos) << j;
  // Read back, the replacement is a real U+FFFD, which the canonical form also writes for the
  // invalid byte: the identity survives the trip through a reply.
  auto back = Read(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "<a&b>\xef\xbf\xbd");
  EXPECT_EQ(*CanonicalJSON(*back), *CanonicalJSON(s));
}

// A 256 KiB value survives intact, far below the decoded-size limit, and the canonical text
// carries it whole.
TEST(SpecJson, LargeValuesAreCarried) {
  ContractSpec s;
  s.params = std::vector<Param>{{"k", "", "", std::string(1 << 18, 'x'), true}};
  auto back = Read(ToJson(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  EXPECT_GT(CanonicalJSON(s)->size(), 1u << 18);
}

}  // namespace
}  // namespace zelk::zelkscript
