/*
 * Checks the exact JSON text that WriteJson gives for State, Effect and Result. Comparing whole
 * strings pins down member order, key sorting, escaping and the rules for leaving members out.
 * Every check goes through Json, which writes one value and also asserts that the writer did not
 * fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "fixtures.h"
#include "zelkvm/vm.h"

namespace zelk::zelkvm {
namespace {

using namespace fixture;

// Uses a fresh writer for each value. A failed writer is reported, but its text is still returned
// so the string comparison shows what came out.
template <class T>
std::string Json(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  EXPECT_FALSE(w.failed());
  return w.Take();
}

TEST(VmJson, StateInFieldOrderWithSortedMaps) {
  auto c = MakeContract({}, {});
  State s = NewState(c);
  EXPECT_EQ(Json(s),
            "{\"contractId\":\"" + kContractID + "\",\"address\":\"" + kCarol +
                "\",\"status\":\"deployed\",\"balance\":0,\"approvals\":{},\"executed\":{},"
                "\"params\":{}}");

  s.status = kStatusFunded;
  s.balance = UINT64_MAX;
  // Map keys come out in byte order, so "B" sorts before "z" and the key starting with byte 0xc3
  // sorts last. The int64 maximum must survive as an exact integer.
  s.approvals = {{"z", -5}, {"B", 0}, {"\xc3\xa9", 9223372036854775807}};
  s.executed = {{"b", false}, {"a", true}};
  s.params = {{"note", "<a&b>"}, {"bad", "\xff"}, {"", ""}};
  EXPECT_EQ(Json(s),
            "{\"contractId\":\"" + kContractID + "\",\"address\":\"" + kCarol +
                "\",\"status\":\"funded\",\"balance\":18446744073709551615,"
                "\"approvals\":{\"B\":0,\"z\":-5,\"\xc3\xa9\":9223372036854775807},"
                "\"executed\":{\"a\":true,\"b\":false},"
                "\"params\":{\"\":\"\",\"bad\":\"\\ufffd\",\"note\":\"\\u003ca\\u0026b\\u003e\"}}");
}

TEST(VmJson, EffectLeavesOutEmptyMembersButClause) {
  struct Case {
    Effect e;
    std::string json;
  } cases[] = {
      {{"transfer", kAlice, 5, "rent", "c1"},
       "{\"type\":\"transfer\",\"to\":\"" + kAlice +
           "\",\"amount\":5,\"note\":\"rent\",\"clause\":\"c1\"}"},
      {{"transfer", kAlice, 0, "", "c1"},
       "{\"type\":\"transfer\",\"to\":\"" + kAlice + "\",\"clause\":\"c1\"}"},
      {{"notify", "", 0, "", ""}, "{\"type\":\"notify\",\"clause\":\"\"}"},
      {{"lock", "", UINT64_MAX, "x", "k"},
       "{\"type\":\"lock\",\"amount\":18446744073709551615,\"note\":\"x\",\"clause\":\"k\"}"},
  };
  // An empty to or note and a zero amount are dropped, but clause is always written, even when
  // empty as in the notify case.
  for (const auto& tc : cases) EXPECT_EQ(Json(tc.e), tc.json);
}

TEST(VmJson, ResultWritesNullForNoEffectsOrFiredClauses) {
  auto c = MakeContract({MakeClause("quiet", "manual", "", {}, {}),
                         MakeClause("pay", "on_fund", "", {}, {Act("transfer", kBob, "2")})});
  const std::string state_json = Json(NewState(c));

  // Empty effect and fired lists are written as null rather than as empty arrays.
  Result empty{NewState(c), {}, {}, 0};
  EXPECT_EQ(Json(empty), "{\"state\":" + state_json +
                             ",\"effects\":null,\"fired\":null,\"gasUsed\":0}");

  // A clause without actions fires but produces no effect.
  auto r = Apply(c, NewState(c), Invoke(), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Json(*r), "{\"state\":" + Json(r->state) +
                          ",\"effects\":null,\"fired\":[\"quiet\"],\"gasUsed\":400}");

  r = Apply(c, NewState(c), Fund(5), At(0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Json(*r), "{\"state\":" + Json(r->state) + ",\"effects\":[{\"type\":\"transfer\","
                          "\"to\":\"" + kBob + "\",\"amount\":2,\"clause\":\"pay\"}],"
                          "\"fired\":[\"pay\"],\"gasUsed\":700}");
}

}  // namespace
}  // namespace zelk::zelkvm
