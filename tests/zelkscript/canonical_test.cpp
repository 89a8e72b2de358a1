/*
 * Pins down the canonical JSON text of a contract spec, which Sha256d hashes and
 * DeriveContractAddress turns into an address. The rules checked are keys in alphabetical order,
 * null for an absent list and [] for an empty one, empty optional members left out, strings
 * escaped with invalid UTF-8 replaced, and createdAt as a plain integer. Expected texts, digests
 * and addresses were computed separately, so any change to the encoding shows up here. Canon and
 * Parse record a failure but still return a value, so each test runs on to its comparisons.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/hex.h"
#include "base/json_read.h"
#include "wallet/keys.h"
#include "zelkscript/canonical.h"
#include "zelkscript/templates.h"

namespace zelk::zelkscript {
namespace {

std::string Canon(const ContractSpec& s) {
  auto r = CanonicalJSON(s);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

ContractSpec Parse(std::string_view text) {
  auto s = SpecFromJson(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s.value_or(ContractSpec{});
}

// A default spec still writes every top-level key: empty strings, 0, and null for both lists.
TEST(Canonical, EmptySpec) {
  EXPECT_EQ(Canon(ContractSpec{}),
            R"({"author":"","clauses":null,"createdAt":0,"description":"","name":"",)"
            R"("network":"","params":null,"schema":""})");
}

TEST(Canonical, MilestoneEscrowTemplate) {
  // Written out independently from the template's contents with sorted keys.
  EXPECT_EQ(
      Canon(TemplateByID("milestone-escrow")->Build("author-1", 1700000000)),
      R"({"author":"author-1","clauses":[)"
      R"({"actions":[{"amount":"amount","to":"seller","type":"release"}],)"
      R"("conditions":[{"ref":"buyer,arbiter","type":"any_approved"}],"id":"release",)"
      R"("name":"Release to seller","trigger":{"ref":"buyer","type":"on_approval"}},)"
      R"({"actions":[{"amount":"amount","to":"buyer","type":"refund"}],)"
      R"("conditions":[{"ref":"deadline","type":"after"}],"id":"refund",)"
      R"("name":"Refund buyer after deadline","trigger":{"ref":"deadline","type":"on_deadline"}}],)"
      R"("createdAt":1700000000,"description":"Two-party escrow with arbiter fallback.",)"
      R"("name":"Milestone Escrow","network":"earth","params":[)"
      R"({"key":"buyer","label":"Buyer","required":true,"type":"address","value":""},)"
      R"({"key":"seller","label":"Seller","required":true,"type":"address","value":""},)"
      R"({"key":"arbiter","label":"Arbiter","type":"address","value":""},)"
      R"x({"key":"amount","label":"Amount (flux)","required":true,"type":"amount","value":""},)x"
      R"({"key":"deadline","label":"Refund deadline","type":"date","value":""}],)"
      R"("schema":"zelkscript/v1"})");
}

// As the output shows, Condition fields are {type, ref, value} and Action fields are {type, to,
// amount, splits, note}. Empty ones are dropped, yet type, the clause id and the clause name
// always appear.
TEST(Canonical, OptionalMembersInKeyOrder) {
  ContractSpec s;
  Clause c;
  c.trigger = {"manual", ""};
  c.conditions = std::vector<Condition>{{"amount_at_least", "r", "5"}, {"always", "", ""}};
  c.actions = std::vector<Action>{{"split", "t", "a", "s", "n"}, {"lock", "", "", "", ""}};
  s.clauses = std::vector<Clause>{c};
  EXPECT_EQ(Canon(s),
            R"({"author":"","clauses":[{"actions":[)"
            R"({"amount":"a","note":"n","splits":"s","to":"t","type":"split"},{"type":"lock"}],)"
            R"("conditions":[{"ref":"r","type":"amount_at_least","value":"5"},{"type":"always"}],)"
            R"("id":"","name":"","trigger":{"type":"manual"}}],"createdAt":0,"description":"",)"
            R"("name":"","network":"","params":null,"schema":""})");
}

TEST(Canonical, AbsentAndEmptyListsDiffer) {
  ContractSpec absent;
  ContractSpec empty;
  // emplace engages the optional with an empty vector, and that is what separates [] from null.
  empty.params.emplace();
  std::string a = Canon(absent), e = Canon(empty);
  EXPECT_NE(a.find("\"params\":null"), std::string::npos);
  EXPECT_NE(e.find("\"params\":[]"), std::string::npos);
  // Digests and addresses from a separate script.
  base::Hash32 da = Sha256d(a), de = Sha256d(e);
  EXPECT_EQ(base::HexEncode(da),
            "f111d1608be7b577ea1e0234df0ff25419c3339dc8daceffd88f168664ec6ae4");
  EXPECT_EQ(DeriveContractAddress(da), "Wkeh5AdMh7QTA93ob3PkDAnjZdVBzMN6Bo");
  EXPECT_EQ(base::HexEncode(de),
            "fcfd21d04ff51dbbb8cc3d4d2f152f8e55d94eee5097bcf7d1a4013f328f260b");
  EXPECT_EQ(DeriveContractAddress(de), "WmjiQCEjyt75WyymHqny2ufjZxHLKqKAnX");

  // The same holds for clause lists inside a clause, and survives a JSON round trip.
  ContractSpec with = Parse(R"({"clauses":[{"conditions":[]}]})");
  ContractSpec without = Parse(R"({"clauses":[{}]})");
  EXPECT_NE(Canon(with), Canon(without));
  EXPECT_NE(Canon(with).find(R"("actions":null,"conditions":[])"), std::string::npos);
  EXPECT_NE(Canon(without).find(R"("actions":null,"conditions":null)"), std::string::npos);
}

TEST(Canonical, StringEscapesAndInvalidUtf8) {
  ContractSpec s;
  s.schema = "zelkscript/v1";
  s.name = "a<b>&c/d\x7f\t\x01\x1f\xe2\x80\xa8\xe2\x80\xa9\"\\\b\f\n\r \xc3\xa9\xe2\x82\xac"
           "\xf0\x9f\x98\x80";
  // Truncated, stray, overlong, surrogate and above-U+10FFFF bytes: one U+FFFD per byte.
  s.description = "x\xe2\x82" "A\xff\xc0\x80\xed\xa0\x80y\xf4\x90\x80\x80z";
  s.author = "\xe9\xff";
  s.params = std::vector<Param>{{std::string("k\0", 2), "", "", "", false}};
  Clause c;
  // Conditions become [] while actions stay null, and the default trigger still writes "type":"".
  c.conditions.emplace();
  s.clauses = std::vector<Clause>{c};
  s.created_at = -1;
  const std::string r = "\xef\xbf\xbd";
  std::string want = "{\"author\":\"" + r + r +
                     "\",\"clauses\":[{\"actions\":null,\"conditions\":[],\"id\":\"\",\"name\":"
                     "\"\",\"trigger\":{\"type\":\"\"}}],\"createdAt\":-1,\"description\":\"x" +
                     r + r + "A" + r + r + r + r + r + r + "y" + r + r + r + r +
                     "z\",\"name\":\"a<b>&c/d\x7f\\t\\u0001\\u001f\\u2028\\u2029\\\"\\\\\\b\\f\\n"
                     "\\r \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"network\":\"\",\"params\":[{"
                     "\"key\":\"k\\u0000\",\"label\":\"\",\"type\":\"\",\"value\":\"\"}],"
                     "\"schema\":\"zelkscript/v1\"}";
  std::string got = Canon(s);
  EXPECT_EQ(got, want);
  // Digest of the same text from a separate script.
  EXPECT_EQ(base::HexEncode(Sha256d(got)),
            "85e3b3cb0f0ee03df8e403490a753e96b214de89449c1edc25ee3391357206a9");
}

TEST(Canonical, CreatedAtAsDecimal) {
  struct Case {
    int64_t v;
    std::string text;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1700000000, "1700000000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    ContractSpec s;
    s.created_at = c.v;
    // Matching with the following comma shows the number is written whole, with no quotes,
    // fraction or exponent, even at both int64 limits.
    EXPECT_NE(Canon(s).find("\"createdAt\":" + c.text + ","), std::string::npos) << c.text;
  }
}

TEST(Canonical, ParamOrderCountsJsonKeyOrderDoesNot) {
  ContractSpec a = Parse(R"({"name":"n","params":[{"key":"a"},{"key":"b"}],"createdAt":5})");
  ContractSpec b = Parse(R"({"createdAt":5,"params":[{"key":"b"},{"key":"a"}],"name":"n"})");
  ContractSpec c = Parse(R"({"createdAt":5,"params":[{"key":"a"},{"key":"b"}],"name":"n"})");
  // Param list order is part of the hash, while member order in the input JSON is not, because
  // output keys are sorted.
  EXPECT_NE(Sha256d(Canon(a)), Sha256d(Canon(b)));
  EXPECT_EQ(Sha256d(Canon(a)), Sha256d(Canon(c)));
}

TEST(Canonical, ContractAddressesAreWalletAddresses) {
  for (const Template& t : Templates()) {
    std::string addr = DeriveContractAddress(Sha256d(Canon(t.Build("author-1", 1700000000))));
    // Every derived address is 34 characters and passes the wallet check, and so do the addresses
    // from the all-zero and all-0xff hashes below.
    EXPECT_EQ(addr.size(), 34u);
    EXPECT_TRUE(wallet::ValidateAddress(addr)) << addr;
  }
  base::Hash32 zeros{};
  base::Hash32 ones;
  ones.fill(0xff);
  EXPECT_TRUE(wallet::ValidateAddress(DeriveContractAddress(zeros)));
  EXPECT_TRUE(wallet::ValidateAddress(DeriveContractAddress(ones)));
}

TEST(Canonical, Sha256dIsDoubleHash) {
  // SHA-256(SHA-256("")), a well-known value.
  EXPECT_EQ(base::HexEncode(Sha256d("")),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

}  // namespace
}  // namespace zelk::zelkscript
