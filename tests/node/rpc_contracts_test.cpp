// The contract registry, compiler, editor and light-time routes of the RPC, against a real node
// on loopback with real signatures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "authsig/test_signer.h"
#include "interplanetary/lighttime.h"
#include "rpc_json.h"

namespace zelk::node::testing {
namespace {

using authsig::testing::FixedWallet;
using authsig::testing::SignAction;
using nlohmann::json;

// Builds on RouteTest's node and request helpers. The three wallets come from fixed keys, so
// signed actions can be made for known parties.
class ContractRoutes : public RouteTest {
 protected:
  // Funding notifies, the buyer's approval pays the seller the price, a call notifies; nothing
  // in it draws a lint warning.
  json DealSpec() const {
    // A price of 600 in a contract later funded with 1000 leaves 400 after the buyer's approval.
    // The pay clause both names the buyer as its trigger ref and requires the buyer's signature.
    return {
        {"schema", "zelkscript/v1"},
        {"name", "Lamp deal"},
        {"author", "alice"},
        {"network", "testnet"},
        {"createdAt", 1'700'000'000},
        {"params",
         {{{"key", "buyer"}, {"label", "Buyer"}, {"type", "address"}, {"value", buyer_.Address()}, {"required", true}},
          {{"key", "seller"}, {"label", "Seller"}, {"type", "address"}, {"value", seller_.Address()}, {"required", true}},
          {{"key", "price"}, {"label", "Price"}, {"type", "amount"}, {"value", "600"}, {"required", true}}}},
        {"clauses",
         {{{"id", "funded"}, {"name", "Funded"}, {"trigger", {{"type", "on_fund"}}},
           {"actions", {{{"type", "notify"}, {"note", "got funds"}}}}},
          {{"id", "pay"}, {"name", "Pay"}, {"trigger", {{"type", "on_approval"}, {"ref", "buyer"}}},
           {"conditions", {{{"type", "signed_by"}, {"ref", "buyer"}}}},
           {"actions", {{{"type", "transfer"}, {"to", "seller"}, {"amount", "price"}}}}},
          {{"id", "poke"}, {"name", "Poke"}, {"trigger", {{"type", "manual"}}},
           {"actions", {{{"type", "notify"}, {"note", "invoked"}}}}}}},
    };
  }

  wallet::Wallet buyer_ = FixedWallet(authsig::testing::kKeyA);
  wallet::Wallet seller_ = FixedWallet(authsig::testing::kKeyB);
  wallet::Wallet outsider_ = FixedWallet(authsig::testing::kKeyC);
};

// These three listings are fixed texts checked byte for byte, and the loop shows each route
// answers GET and POST with the same body.
TEST_F(ContractRoutes, TemplatesAndPalettesAnswerEveryMethod) {
  const std::string templates =
      R"({"templates":[)"
      R"({"id":"milestone-escrow","name":"Milestone Escrow","category":"Commerce","description":"Buyer funds the contract; funds release to the seller on buyer (or arbiter) approval, otherwise refund after a deadline."},)"
      R"({"id":"timelock-vesting","name":"Time-Locked Vesting","category":"Treasury","description":"Lock ZELK for a beneficiary until a release date — vesting, savings, or a trust."},)"
      R"({"id":"multisig-treasury","name":"Multisig Treasury","category":"Treasury","description":"Funds move only when a quorum of signers approves — a shared business or DAO wallet."},)"
      R"({"id":"interplanetary-transfer","name":"Interplanetary Delayed Transfer","category":"Interplanetary","description":"A transfer that only finalizes once the round-trip light delay to the destination world has elapsed — settlement that respects physics."},)"
      R"({"id":"subscription","name":"Subscription","category":"Commerce","description":"Recurring merchant payment that the subscriber can cancel; pays out each period."}]})";
  const std::string palette =
      R"({"actions":[)"
      R"({"type":"transfer","label":"Transfer","hint":"Send ZELK to a party"},)"
      R"({"type":"release","label":"Release escrow","hint":"Release held funds"},)"
      R"({"type":"refund","label":"Refund","hint":"Return funds to payer"},)"
      R"({"type":"split","label":"Split","hint":"Distribute by weights"},)"
      R"({"type":"lock","label":"Lock","hint":"Hold funds in the contract"},)"
      R"({"type":"notify","label":"Notify","hint":"Emit an event/webhook"}],)"
      R"("conditions":[)"
      R"({"type":"always","label":"Always","hint":"No condition"},)"
      R"({"type":"signed_by","label":"Signed by","hint":"Requires a party's signature"},)"
      R"({"type":"all_approved","label":"All approved","hint":"Every listed party approves"},)"
      R"({"type":"any_approved","label":"Any approved","hint":"Any listed party approves"},)"
      R"({"type":"amount_at_least","label":"Amount ≥","hint":"Minimum funded amount"},)"
      R"({"type":"before","label":"Before","hint":"Earlier than a deadline"},)"
      R"({"type":"after","label":"After","hint":"Later than a date"},)"
      R"({"type":"light_time_elapsed","label":"Light-time elapsed","hint":"Round-trip light delay passed"}],)"
      R"("triggers":[)"
      R"({"type":"manual","label":"Manual call","hint":"A party invokes the clause"},)"
      R"({"type":"on_fund","label":"On funding","hint":"Contract receives ZELK"},)"
      R"({"type":"on_approval","label":"On approval","hint":"A party approves"},)"
      R"({"type":"on_deadline","label":"On deadline","hint":"A date/time is reached"},)"
      R"({"type":"on_oracle","label":"On oracle event","hint":"External data feed fires"},)"
      R"({"type":"on_light_time","label":"On light-time","hint":"Interplanetary delay elapses"}]})";
  const std::string bodies =
      R"({"bodies":[{"id":"earth","name":"Earth","blurb":"Home ledger"},)"
      R"x({"id":"luna","name":"Luna (Moon)","blurb":"Lunar gateway"},)x"
      R"({"id":"mercury","name":"Mercury","blurb":"Sun-baked inner world"},)"
      R"({"id":"venus","name":"Venus","blurb":"Cloud-deck stations"},)"
      R"({"id":"mars","name":"Mars","blurb":"Colony frontier"},)"
      R"({"id":"jupiter","name":"Jupiter","blurb":"Galilean moon hubs"},)"
      R"({"id":"saturn","name":"Saturn","blurb":"Titan outpost"}]})";
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    ExpectJson(t_.Request(method, "/contract/templates"), 200, templates);
    ExpectJson(t_.Request(method, "/contract/palette"), 200, palette);
    ExpectJson(t_.Request(method, "/lighttime/bodies"), 200, bodies);
  }
}

TEST_F(ContractRoutes, CompileAndDeployCarryTheLintWarnings) {
  // Compiling stores nothing and writes no warnings as null.
  Reply compiled = Post("/contract/compile", {{"spec", DealSpec()}});
  ASSERT_EQ(compiled.status, 200) << compiled.body;
  json c = Parse(compiled)["compiled"];
  const std::string id = c["contractId"];
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(c["warnings"].is_null());
  EXPECT_EQ(c["bytecode"]["schema"], "zelkvm/0.1-preview");
  EXPECT_EQ(c["spec"]["name"], "Lamp deal");
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the reply's own order is checked on the raw text.
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_TRUE(compiled.body.starts_with(R"({"compiled":{"contractId":")")) << Clip(compiled.body);
  // On the raw text, warnings sits right before spec and is written as null, not as an empty
  // array, when the lint finds nothing.
  EXPECT_NE(compiled.body.find(R"(,"warnings":null,"spec":{)"), std::string::npos);
  ExpectError(t_.Get("/contract/get?id=" + id), 404, "contract not found");

  // Without clauses: the compile warns, the deploy refuses with the same warnings.
  json bare = DealSpec();
  // Dropping the clauses and blanking the name draws exactly two warnings, in this order.
  bare.erase("clauses");
  bare["name"] = "";
  const std::string warnings =
      R"(["Contract has no name.","Contract has no clauses; it cannot do anything."])";
  Reply bare_compiled = Post("/contract/compile", {{"spec", bare}});
  ASSERT_EQ(bare_compiled.status, 200);
  EXPECT_NE(bare_compiled.body.find(R"(,"warnings":)" + warnings + R"(,"spec":{)"), std::string::npos)
      << Clip(bare_compiled.body);
  // Deploy refuses a spec without clauses, naming that rule and attaching the same warnings that
  // compile produced.
  ExpectJson(Post("/contract/deploy", {{"spec", bare}}), 400,
             R"({"error":"contracts: contract has no clauses","warnings":)" + warnings + "}");

  Reply deployed = Post("/contract/deploy", {{"spec", DealSpec()}});
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  json d = Parse(deployed);
  EXPECT_TRUE(d["warnings"].is_null());
  EXPECT_TRUE(deployed.body.ends_with(R"(,"warnings":null})" "\n"));
  EXPECT_EQ(d["contract"]["contractId"], id);
  EXPECT_EQ(d["contract"]["contractAddress"], c["contractAddress"]);
  EXPECT_EQ(d["contract"]["author"], "alice");
  // The record is cut from the raw deploy body by removing the {"contract": prefix and the
  // ,"warnings":null} suffix with its newline, so /contract/get can be checked to serve the same
  // text.
  const std::string record = deployed.body.substr(
      std::string_view(R"({"contract":)").size(),
      deployed.body.size() - std::string_view(R"({"contract":)").size() -
          std::string_view(R"(,"warnings":null})" "\n").size());
  ExpectJson(t_.Get("/contract/get?id=" + id), 200, R"({"contract":)" + record + "}");
  // A repeat deploy keeps the first record.
  ExpectJson(Post("/contract/deploy", {{"spec", DealSpec()}}), 200, deployed.body.substr(0, deployed.body.size() - 1));

  // A spec that is a plain string, or whose params is a string, fails to decode. Both routes
  // report the decoder's error behind the invalid json prefix.
  for (const json& spec : {json("x"), json{{"params", "x"}}}) {
    SCOPED_TRACE(spec.dump());
    for (const char* route : {"/contract/compile", "/contract/deploy"}) {
      Reply wrong = Post(route, {{"spec", spec}});
      EXPECT_EQ(wrong.status, 400);
      EXPECT_TRUE(Parse(wrong)["error"].get<std::string>().starts_with(
          "invalid json: json: cannot unmarshal string into "))
          << wrong.body;
    }
  }
}

TEST_F(ContractRoutes, ListGetAndState) {
  // An empty registry lists as null rather than as an empty array.
  ExpectJson(t_.Get("/contract/list"), 200, R"({"contracts":null})");
  Reply deployed = Post("/contract/deploy", {{"spec", DealSpec()}});
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  const std::string id = Parse(deployed)["contract"]["contractId"];

  // No author filter, an empty one and the exact author all list the one contract.
  for (const char* target : {"/contract/list", "/contract/list?author=", "/contract/list?author=alice"}) {
    SCOPED_TRACE(target);
    json listed = Parse(t_.Get(target))["contracts"];
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["contractId"], id);
  }
  // The author filter is case-sensitive, so "Alice" does not match "alice".
  ExpectJson(t_.Get("/contract/list?author=Alice"), 200, R"({"contracts":null})");

  // On both routes, a missing id answers 404 the same as an unknown one.
  for (const char* target : {"/contract/get", "/contract/get?id=nope", "/contract/state",
                             "/contract/state?id=nope"}) {
    SCOPED_TRACE(target);
    ExpectError(t_.Get(target), 404, "contract not found");
  }
  Reply state = t_.Get("/contract/state?id=" + id);
  ASSERT_EQ(state.status, 200);
  // A fresh deployment has no effects yet, again written as null, and a zero balance.
  EXPECT_TRUE(state.body.starts_with(R"({"effects":null,"state":{)")) << state.body;
  EXPECT_EQ(Parse(state)["state"]["balance"], 0);
}

TEST_F(ContractRoutes, FundApproveAndInvokeWithSignedActions) {
  Reply deployed = Post("/contract/deploy", {{"spec", DealSpec()}});
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  const std::string id = Parse(deployed)["contract"]["contractId"];

  // Funding takes an unsigned sender and amount. The on_fund clause fires and adds one notify
  // effect.
  Reply funded = Post("/contract/fund", {{"contractId", id}, {"from", "anyone"}, {"amount", 1000}});
  ASSERT_EQ(funded.status, 200) << funded.body;
  json f = Parse(funded);
  EXPECT_TRUE(funded.body.starts_with(R"({"state":{)")) << funded.body;
  EXPECT_EQ(f["state"]["balance"], 1000);
  EXPECT_EQ(f["fired"], json::array({"funded"}));
  EXPECT_EQ(f["effects"].size(), 1u);
  EXPECT_GT(f["gasUsed"].get<uint64_t>(), 0u);

  auto approve = [&](const wallet::Wallet& w, const std::string& text) {
    // Each signed action covers a text of the form zelkvm:<action>:<contract id>, which the route
    // checks against the action it serves.
    return Post("/contract/approve", {{"contractId", id}, {"signed", SignedJson(SignAction(w, text))}});
  };
  // An approval that no clause waits for fires nothing and pays nothing.
  Reply other = approve(outsider_, "zelkvm:approve:" + id);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(Parse(other)["fired"].is_null());
  EXPECT_TRUE(Parse(other)["effects"].is_null());

  // The buyer's approval meets both the trigger and the condition of pay, so 600 goes to the
  // seller and 1000 - 600 = 400 remains.
  Reply paid = approve(buyer_, "zelkvm:approve:" + id);
  ASSERT_EQ(paid.status, 200) << paid.body;
  json p = Parse(paid);
  EXPECT_EQ(p["fired"], json::array({"pay"}));
  EXPECT_EQ(p["effects"][0]["to"], seller_.Address());
  EXPECT_EQ(p["effects"][0]["amount"], 600);
  EXPECT_EQ(p["state"]["balance"], 400);

  // The manual poke clause has no condition, so any signer, here the outsider, can fire it.
  Reply poked = Post("/contract/invoke", {{"contractId", id},
                                          {"signed", SignedJson(SignAction(outsider_, "zelkvm:invoke:" + id))}});
  ASSERT_EQ(poked.status, 200) << poked.body;
  EXPECT_EQ(Parse(poked)["fired"], json::array({"poke"}));

  json st = Parse(t_.Get("/contract/state?id=" + id));
  // Effects accumulate in order: the funding notify, the transfer at index 1, then the poke
  // notify.
  ASSERT_EQ(st["effects"].size(), 3u);
  EXPECT_EQ(st["effects"][1]["to"], seller_.Address());
  EXPECT_EQ(st["state"]["balance"], 400);

  authsig::SignedAction forged = SignAction(buyer_, "zelkvm:invoke:" + id);
  // Replacing one character of the signature keeps its length but makes it invalid for the action.
  forged.Signature[20] = forged.Signature[20] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // An approval signed over the invoke text and one with no signature get the same mismatch error.
  // An unknown contract is reported by the contracts code even with a correct signature for its
  // id.
  const Case refused[] = {
      {"approve with the invoke text", approve(buyer_, "zelkvm:invoke:" + id), "authsig: action mismatch"},
      {"approve unsigned", Post("/contract/approve", {{"contractId", id}}), "authsig: action mismatch"},
      {"invoke forged", Post("/contract/invoke", {{"contractId", id}, {"signed", SignedJson(forged)}}),
       "authsig: invalid signature"},
      {"invoke unknown contract",
       Post("/contract/invoke", {{"contractId", "00"}, {"signed", SignedJson(SignAction(buyer_, "zelkvm:invoke:00"))}}),
       "contracts: contract not found"},
      {"fund unknown contract", Post("/contract/fund", {{"contractId", "00"}, {"from", "x"}, {"amount", 1}}),
       "contracts: contract not found"},
      {"fund negative", Post("/contract/fund", {{"contractId", id}, {"amount", -1}}),
       "invalid json: json: cannot unmarshal number -1 into field amount of type uint64"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, 400);
    EXPECT_EQ(Parse(c.reply)["error"], c.error);
  }
  // None of the refused requests added an effect.
  EXPECT_EQ(Parse(t_.Get("/contract/state?id=" + id))["effects"].size(), 3u);
}

TEST_F(ContractRoutes, LightTime) {
  // A missing or empty from or to gets the same 400.
  for (const char* target : {"/lighttime", "/lighttime?from=earth", "/lighttime?to=mars",
                             "/lighttime?from=&to=mars"}) {
    SCOPED_TRACE(target);
    ExpectError(t_.Get(target), 400, "provide ?from= and ?to=");
  }
  ExpectError(t_.Get("/lighttime?from=earth&to=pluto"), 400, "interplanetary: unknown body");
  // Body ids are case-sensitive, so "Earth" is unknown just like "pluto".
  ExpectError(t_.Get("/lighttime?from=Earth&to=mars"), 400, "interplanetary: unknown body");

  // Earth and the Moon stay 384,400 km apart: 384400 / 299792.458 s one way, twice that back.
  ExpectJson(t_.Get("/lighttime?from=luna&to=earth"), 200,
             R"({"lightTime":{"fromId":"luna","toId":"earth","distanceKm":384400,)"
             R"("oneWaySeconds":1.2822203819416966,"roundTripSeconds":2.5644407638833933,)"
             R"("minOneWaySeconds":1.2822203819416966,"maxOneWaySeconds":1.2822203819416966},)"
             R"("maxOneWayHuman":"1.3 s","minOneWayHuman":"1.3 s","oneWayHuman":"1.3 s","roundTripHuman":"2.6 s"})");
  // A body paired with itself gives zero distance, and the human forms switch to milliseconds.
  ExpectJson(t_.Get("/lighttime?from=mars&to=mars"), 200,
             R"({"lightTime":{"fromId":"mars","toId":"mars","distanceKm":0,"oneWaySeconds":0,)"
             R"("roundTripSeconds":0,"minOneWaySeconds":0,"maxOneWaySeconds":0},)"
             R"("maxOneWayHuman":"0 ms","minOneWayHuman":"0 ms","oneWayHuman":"0 ms","roundTripHuman":"0 ms"})");

  // J2000 is 946728000 Unix seconds; a numeric offset names the same moment, and a fraction of
  // a second moves the planets.
  const Reply j2000 = t_.Get("/lighttime?from=earth&to=mars&date=2000-01-01T12:00:00Z");
  ASSERT_EQ(j2000.status, 200);
  // 13:30 at +01:30 is 12:00Z, so the reply must match the J2000 one byte for byte; substr removes
  // its trailing newline.
  ExpectJson(t_.Get("/lighttime?from=earth&to=mars&date=2000-01-01T13:30:00%2B01:30"), 200,
             j2000.body.substr(0, j2000.body.size() - 1));
  // 946728000 seconds with 0 nanoseconds is the J2000 moment, and the route's distance must equal
  // Compute's for it exactly.
  auto at = interplanetary::Compute("earth", "mars", {946'728'000, 0});
  ASSERT_TRUE(at);
  EXPECT_EQ(Parse(j2000)["lightTime"]["distanceKm"].get<double>(), at->distance_km);
  const std::string human = Parse(j2000)["oneWayHuman"];
  EXPECT_TRUE(human.ends_with(" min")) << human;
  EXPECT_TRUE(Parse(j2000)["roundTripHuman"].get<std::string>().ends_with(" min"));

  const Reply half = t_.Get("/lighttime?from=earth&to=mars&date=2000-01-01T12:00:00.5Z");
  // Half a second later (500000000 ns) gives a different distance, so fractional seconds in the
  // date are kept.
  auto later = interplanetary::Compute("earth", "mars", {946'728'000, 500'000'000});
  ASSERT_TRUE(later);
  EXPECT_NE(later->distance_km, at->distance_km);
  EXPECT_EQ(Parse(half)["lightTime"]["distanceKm"].get<double>(), later->distance_km);

  // Saturn's round trip runs to hours; a date that does not read is the current time.
  json saturn = Parse(t_.Get("/lighttime?from=earth&to=saturn&date=2000-01-01T12:00:00Z"));
  EXPECT_TRUE(saturn["roundTripHuman"].get<std::string>().ends_with(" h")) << saturn.dump();
  // A bare word, a date without a time, a lowercase t and z, and a day February lacks are each
  // unreadable. The route then uses the current time, so the distance differs from the J2000 one.
  for (const char* date : {"yesterday", "2000-01-01", "2000-01-01t12:00:00z", "2000-02-30T00:00:00Z"}) {
    SCOPED_TRACE(date);
    Reply r = t_.Get(std::string("/lighttime?from=earth&to=mars&date=") + date);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(Parse(r)["lightTime"]["distanceKm"].get<double>(), at->distance_km);
  }
}

}  // namespace
}  // namespace zelk::node::testing
