/*
 * Pins the built-in template catalogue and what Build makes from it. Templates returns a fixed
 * list whose order, texts and positions are checked, and TemplateByID finds entries by exact id
 * and returns a pointer into that same list. Build returns a fresh ContractSpec with schema,
 * author and createdAt filled in. The identity test chains CanonicalJSON, Sha256d and
 * DeriveContractAddress over built specs and compares against fixed hex digests and addresses. The
 * palette test writes the trigger, condition and action palettes through base::JsonWriter and
 * compares them byte for byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "base/json_writer.h"
#include "zelkscript/canonical.h"
#include "zelkscript/templates.h"

namespace zelk::zelkscript {
namespace {

// Checks count, order and every text field; some descriptions hold multi-byte UTF-8 written as
// escapes.
TEST(Templates, ListInOrderWithTexts) {
  struct Row {
    std::string id, name, category, description;
  } want[] = {
      {"milestone-escrow", "Milestone Escrow", "Commerce",
       "Buyer funds the contract; funds release to the seller on buyer (or arbiter) approval, "
       "otherwise refund after a deadline."},
      {"timelock-vesting", "Time-Locked Vesting", "Treasury",
       "Lock ZELK for a beneficiary until a release date \xe2\x80\x94 vesting, savings, or a "
       "trust."},
      {"multisig-treasury", "Multisig Treasury", "Treasury",
       "Funds move only when a quorum of signers approves \xe2\x80\x94 a shared business or DAO "
       "wallet."},
      {"interplanetary-transfer", "Interplanetary Delayed Transfer", "Interplanetary",
       "A transfer that only finalizes once the round-trip light delay to the destination world "
       "has elapsed \xe2\x80\x94 settlement that respects physics."},
      {"subscription", "Subscription", "Commerce",
       "Recurring merchant payment that the subscriber can cancel; pays out each period."},
  };
  auto list = Templates();
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, want[i].id);
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].category, want[i].category);
    EXPECT_EQ(list[i].description, want[i].description);
  }
}

// Lookup is exact: other case, surrounding spaces and the empty id all give nullptr. A hit must
// equal the address of the fifth element of a later Templates() call, so the list lives in storage
// that stays put between calls.
TEST(Templates, ByIdIsExact) {
  const Template* t = TemplateByID("subscription");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t, &Templates()[4]);
  for (const char* miss : {"Subscription", " subscription", "subscription ", ""}) {
    EXPECT_EQ(TemplateByID(miss), nullptr) << miss;
  }
}

// Equal inputs give equal specs. Changing a param value and a nested action amount in one spec
// leaves the other and any later build untouched, so specs share no lists with the template or
// with each other.
TEST(Templates, BuildGivesIndependentSpecs) {
  const Template* t = TemplateByID("milestone-escrow");
  ASSERT_NE(t, nullptr);
  ContractSpec a = t->Build("author-1", 1700000000);
  ContractSpec b = t->Build("author-1", 1700000000);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.schema, "zelkscript/v1");
  EXPECT_EQ(a.author, "author-1");
  EXPECT_EQ(a.created_at, 1700000000);
  (*a.params)[0].value = "changed";
  (*a.clauses)[0].actions->front().amount = "999";
  EXPECT_NE(a, b);
  ContractSpec c = t->Build("author-1", 1700000000);
  EXPECT_EQ(b, c);
  EXPECT_EQ((*c.params)[0].value, "");
}

// Holds for every template: params and clauses are present, and each clause has one condition and
// one action. The condition's value and the action's splits and note are all left empty.
TEST(Templates, EveryClauseHasOneConditionAndOneAction) {
  for (const Template& t : Templates()) {
    ContractSpec s = t.Build("x", 1);
    ASSERT_TRUE(s.params.has_value()) << t.id;
    ASSERT_TRUE(s.clauses.has_value()) << t.id;
    for (const Clause& c : *s.clauses) {
      ASSERT_TRUE(c.conditions && c.actions) << t.id;
      ASSERT_EQ(c.conditions->size(), 1u) << t.id;
      ASSERT_EQ(c.actions->size(), 1u) << t.id;
      EXPECT_EQ(c.conditions->front().value, "") << t.id;
      EXPECT_EQ(c.actions->front().splits, "") << t.id;
      EXPECT_EQ(c.actions->front().note, "") << t.id;
    }
  }
}

// Digests and addresses computed by a separate script from the written-out template contents,
// sorted-key JSON and a hand-written Base58.
TEST(Templates, IdentityMatchesIndependentComputation) {
  // Each template appears twice, with author-1 and 1700000000 and with an empty author and 0, and
  // every digest and address differs between the two sets.
  struct Case {
    std::string author;
    int64_t created;
    std::string id, digest, address;
  } cases[] = {
      {"author-1", 1700000000, "milestone-escrow",
       "5ccfc2fc42f99ec5b85c90a662a04fa57b3013577987f37cd88af8d1f0b1b842",
       "WX8mw7JMjaSVZS3PRoYzz5Zt8kfgkNrq6a"},
      {"author-1", 1700000000, "timelock-vesting",
       "f2c949419a9eb9746464bc72fd63a89b7cbdf3a4fa57f9797668b821823a512d",
       "WkomXxX9GbpkdewAuNh28CZ6iNdgh2U7nc"},
      {"author-1", 1700000000, "multisig-treasury",
       "14e1eea9fbaad86f8a9b6cbe2a72444d6e867a31fae7171c444563c372e2ac4b",
       "WQaT3pBwNEo3o5gNZzkKjcaThs9PU8nhmP"},
      {"author-1", 1700000000, "interplanetary-transfer",
       "2b4a90bae471b7831669774a7ed7fe04bd118cb274b7569451a7097c9f848730",
       "WScwG4tadBRbMMEDGTTcfXioimaVi1qgbL"},
      {"author-1", 1700000000, "subscription",
       "add1b01354b623113b0e33ea7c1a1bdcc6b1269815ac0d0a1a424c8cabfddf06",
       "WeX6yUfV46SsAFpH4Q3iBw8TjXnk4saT1y"},
      {"", 0, "milestone-escrow",
       "18f9bd77256712411544afc40a139a41d4e4854052531c48c6f9436aa620758a",
       "WQx6Gn5DVqwtQe5o2teNGi51KpMynCFPG1"},
      {"", 0, "timelock-vesting",
       "831ef8f5530590d726b01fa20cdae25640de0ff02fb36c173fee7aba61fd63d6",
       "WadLW4fiQPyD7ad9b3kktx2JX7DMATMiFL"},
      {"", 0, "multisig-treasury",
       "2b41293eab3aa21e9736a8caec97d46176ca4da39008f57481b664b05c6b08d7",
       "WScjzeeS9FD7HjNQKQpDnNQnxDLNf361K1"},
      {"", 0, "interplanetary-transfer",
       "226fb2131cbf4f78f7920b2606f69c25bbe94367dbf4b5758832f417ebadaf98",
       "WRp7fCMVUik65481MMyDsL8NfwG1uwUxmg"},
      {"", 0, "subscription",
       "66dac71cc573b3e0922952a2b8b477b9ba96fea57b71d4cdbf42bbc9b583665b",
       "WY3stSYacYKNgmXoq6J4cU71ibbsgfFZiz"},
  };
  for (const auto& c : cases) {
    const Template* t = TemplateByID(c.id);
    ASSERT_NE(t, nullptr) << c.id;
    // CanonicalJSON returns an optional, so it is checked before hashing. The digest is compared
    // as lowercase hex, and the address is derived from that same digest, not from the text.
    auto text = CanonicalJSON(t->Build(c.author, c.created));
    ASSERT_TRUE(text.has_value()) << c.id;
    base::Hash32 digest = Sha256d(*text);
    EXPECT_EQ(base::HexEncode(digest), c.digest) << c.id << " " << c.created;
    EXPECT_EQ(DeriveContractAddress(digest), c.address) << c.id << " " << c.created;
  }
}

// Wraps every item in one JSON array; WriteJson decides the members, and type, label, hint is the
// order the expectations require.
std::string PaletteJson(std::span<const PaletteItem> items) {
  base::JsonWriter w;
  w.BeginArray();
  for (const PaletteItem& item : items) WriteJson(w, item);
  w.EndArray();
  return w.Take();
}

// Palette order is fixed and compared as raw bytes. The trigger types here match those the
// renderer prints, and all six action types have render forms in ActionTexts.
TEST(Palettes, ByteForByte) {
  EXPECT_EQ(PaletteJson(TriggerPalette()),
            R"([{"type":"manual","label":"Manual call","hint":"A party invokes the clause"},)"
            R"({"type":"on_fund","label":"On funding","hint":"Contract receives ZELK"},)"
            R"({"type":"on_approval","label":"On approval","hint":"A party approves"},)"
            R"({"type":"on_deadline","label":"On deadline","hint":"A date/time is reached"},)"
            R"({"type":"on_oracle","label":"On oracle event","hint":"External data feed fires"},)"
            R"({"type":"on_light_time","label":"On light-time","hint":"Interplanetary delay elapses"}])");
  EXPECT_EQ(
      PaletteJson(ConditionPalette()),
      R"([{"type":"always","label":"Always","hint":"No condition"},)"
      R"({"type":"signed_by","label":"Signed by","hint":"Requires a party's signature"},)"
      R"({"type":"all_approved","label":"All approved","hint":"Every listed party approves"},)"
      R"({"type":"any_approved","label":"Any approved","hint":"Any listed party approves"},)"
      "{\"type\":\"amount_at_least\",\"label\":\"Amount \xe2\x89\xa5\",\"hint\":\"Minimum funded amount\"},"
      R"({"type":"before","label":"Before","hint":"Earlier than a deadline"},)"
      R"({"type":"after","label":"After","hint":"Later than a date"},)"
      R"({"type":"light_time_elapsed","label":"Light-time elapsed","hint":"Round-trip light delay passed"}])");
  EXPECT_EQ(PaletteJson(ActionPalette()),
            R"([{"type":"transfer","label":"Transfer","hint":"Send ZELK to a party"},)"
            R"({"type":"release","label":"Release escrow","hint":"Release held funds"},)"
            R"({"type":"refund","label":"Refund","hint":"Return funds to payer"},)"
            R"({"type":"split","label":"Split","hint":"Distribute by weights"},)"
            R"({"type":"lock","label":"Lock","hint":"Hold funds in the contract"},)"
            R"({"type":"notify","label":"Notify","hint":"Emit an event/webhook"}])");
}

}  // namespace
}  // namespace zelk::zelkscript
