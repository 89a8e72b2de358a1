/*
 * Checks the exact JSON text that WriteJson produces for escrow records and lists, and how
 * ReadCreateInput decodes create input, including its error messages. Json writes any value
 * through a JsonWriter, and NewEscrow builds the base record that later tests change field by
 * field. ReadInput runs ReadCreateInput inside DecodeJson so that the decoding cases can be driven
 * from plain text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_in.h"
#include "base/json_writer.h"
#include "escrow/escrow.h"

namespace zelk::escrow {
namespace {

// Returns the written text even when the writer did not complete or failed; the check only records
// a test failure, so a mismatch still shows what was written.
template <class T>
std::string Json(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  EXPECT_TRUE(w.complete() && !w.failed());
  return w.str();
}

Escrow NewEscrow() {
  Escrow e;
  e.ID = "esc_00112233445566778899aabb";
  e.Buyer = "B";
  e.Seller = "S";
  e.Amount = 18446744073709551615u;
  e.Memo = "a&b";
  e.CreatedAt = 1700000000123;
  // The event's note is empty, and the expected text has no "note" member for it.
  e.Events = {{1700000000123, "B", "created", ""}};
  return e;
}

TEST(EscrowJson, NewEscrowLeavesOutArbiterAndUnsetTimes) {
  EXPECT_EQ(
      Json(NewEscrow()),
      R"({"id":"esc_00112233445566778899aabb","buyer":"B","seller":"S",)"
      R"("amount":18446744073709551615,"memo":"a\u0026b","status":"created",)"
      R"("createdAt":1700000000123,"events":[{"at":1700000000123,"by":"B","action":"created"}]})");
}

TEST(EscrowJson, SettledEscrowHasEveryMemberInFieldOrder) {
  Escrow e = NewEscrow();
  e.Arbiter = "A";
  e.Amount = 5;
  // An empty memo is still written as "memo":"", unlike an empty event note, which is left out.
  e.Memo = "";
  e.Status = Status::kRefunded;
  e.FundedAt = 2;
  e.ResolvedAt = 3;
  e.Events.push_back({2, "B", "fund", ""});
  e.Events.push_back({3, "A", "refund", "ok"});
  EXPECT_EQ(Json(e),
            R"({"id":"esc_00112233445566778899aabb","buyer":"B","seller":"S","arbiter":"A",)"
            R"("amount":5,"memo":"","status":"refunded","createdAt":1700000000123,)"
            R"("fundedAt":2,"resolvedAt":3,"events":[{"at":1700000000123,"by":"B",)"
            R"("action":"created"},{"at":2,"by":"B","action":"fund"},)"
            R"({"at":3,"by":"A","action":"refund","note":"ok"}]})");
}

TEST(EscrowJson, StatusTexts) {
  EXPECT_EQ(StatusText(Status::kCreated), "created");
  EXPECT_EQ(StatusText(Status::kFunded), "funded");
  EXPECT_EQ(StatusText(Status::kDisputed), "disputed");
  EXPECT_EQ(StatusText(Status::kReleased), "released");
  EXPECT_EQ(StatusText(Status::kRefunded), "refunded");
}

TEST(EscrowJson, EmptyListIsNull) {
  // An empty vector is written as null, not [].
  EXPECT_EQ(Json(std::vector<Escrow>{}), "null");
  Escrow a = NewEscrow();
  a.Events.clear();  // never so in the book; written as null, like any empty list
  EXPECT_EQ(Json(std::vector<Escrow>{a}),
            R"([{"id":"esc_00112233445566778899aabb","buyer":"B","seller":"S",)"
            R"("amount":18446744073709551615,"memo":"a\u0026b","status":"created",)"
            R"("createdAt":1700000000123,"events":null}])");
}

// A failed status from ReadCreateInput becomes a failed Result carrying the same error.
base::Result<CreateInput> ReadInput(std::string_view text) {
  return base::DecodeJson(text, [](base::JsonIn& in) -> base::Result<CreateInput> {
    CreateInput out;
    if (auto st = ReadCreateInput(in, out); !st) return base::Fail(st.error());
    return out;
  });
}

TEST(CreateInputJson, DecodesMembersByGoRules) {
  // Names match in any case, the last duplicate wins, unknown members are skipped unread.
  auto in = ReadInput(R"({"Buyer":"b","seller":"x","SELLER":"s","arbiter":null,)"
                      R"("amount":18446744073709551615,"memo":"m","x":[[{}]]})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Buyer, "b");
  EXPECT_EQ(in->Seller, "s");
  // A null arbiter leaves the member as an empty string.
  EXPECT_EQ(in->Arbiter, "");
  EXPECT_EQ(in->Amount, 18446744073709551615u);
  EXPECT_EQ(in->Memo, "m");
  // A top-level null is accepted and leaves every member at its default.
  ASSERT_TRUE(ReadInput("null"));

  struct Case {
    const char* json;
    const char* error;
  };
  // The errors name the field in lower case even when the key was written "AMOUNT".
  const Case cases[] = {
      {R"({"amount":-1})", "json: cannot unmarshal number -1 into field amount of type uint64"},
      {R"({"amount":"5"})", "json: cannot unmarshal string into field amount of type uint64"},
      {R"({"AMOUNT":1.5})", "json: cannot unmarshal number 1.5 into field amount of type uint64"},
      {R"({"buyer":7})", "json: cannot unmarshal number 7 into field buyer of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type escrow.CreateInput"},
  };
  for (const Case& c : cases) {
    auto r = ReadInput(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zelk::escrow
