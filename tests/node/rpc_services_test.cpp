// The tag, escrow and merchant routes of the RPC, and the body decoding every service route
// shares, against a real node on loopback with real signatures and mined coins.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "authsig/signed_action.h"
#include "authsig/test_signer.h"
#include "rpc_json.h"

namespace zelk::node::testing {
namespace {

using authsig::testing::FixedWallet;
using authsig::testing::SignAction;
using nlohmann::json;

// Parses the transaction's own JSON text back into a value, so that it can sit as a nested object
// inside a request body instead of as a quoted string.
json TxJson(const core::Transaction& tx) { return json::parse(core::ToJson(tx)); }

// Builds on RouteTest's started node. It adds four wallets with fixed keys and helpers that
// register merchants and create and read invoices through the RPC itself, so each test drives the
// same routes a client would.
class ServiceRoutes : public RouteTest {
 protected:
  // A merchant registered through the RPC: its ID and API key.
  std::pair<std::string, std::string> RegisterMerchant(const std::string& name,
                                                       std::string_view headers = "") {
    // The extra headers let the same helper register through a node that puts its RPC behind a
    // bearer token.
    Reply r = Post("/merchant/register",
                   {{"name", name}, {"payoutAddress", payout_.Address()}}, headers);
    EXPECT_EQ(r.status, 200) << Clip(r.body);
    json m = Parse(r)["merchant"];
    // When registration failed, the expectation above has already recorded it. Returning an empty
    // pair here avoids calling get<std::string> on a missing member.
    if (!m.is_object()) return {};
    return {m["id"].get<std::string>(), m["apiKey"].get<std::string>()};
  }

  json CreateInvoice(const std::string& key, uint64_t amount) {
    // The merchant key goes in X-API-Key, which is the form accepted whether or not the node has
    // an RPC token. The returned invoice is null when the reply has no invoice member.
    Reply r = Post("/merchant/invoice/create", {{"amount", amount}, {"memo", "lamp"}},
                   "X-API-Key: " + key + "\r\n");
    EXPECT_EQ(r.status, 200) << Clip(r.body);
    return Parse(r)["invoice"];
  }

  std::string InvoiceStatus(const std::string& id) {
    // Reads the invoice through the get route, which is sent with no API key. The result is empty
    // when the invoice carries no status member.
    return Parse(Get("/merchant/invoice/get?id=" + id))["invoice"].value("status", "");
  }

  // Fixed keys give the same addresses on every run. In the escrow tests a_, b_ and c_ are buyer,
  // seller and arbiter, and payout_ is where merchants are paid.
  wallet::Wallet a_ = FixedWallet(authsig::testing::kKeyA);
  wallet::Wallet b_ = FixedWallet(authsig::testing::kKeyB);
  wallet::Wallet c_ = FixedWallet(authsig::testing::kKeyC);
  wallet::Wallet payout_ = FixedWallet(authsig::testing::kKeyD);
};

// Runs eleven POST routes through the same set of malformed and oversized bodies, to show they
// share one decoding path with one error prefix.
TEST_F(ServiceRoutes, PostRoutesDecodeTheirBodiesAlike) {
  const char* routes[] = {
      "/tag/register",   "/escrow/create",  "/escrow/action",    "/merchant/register",
      "/merchant/invoice/create", "/merchant/invoice/pay", "/contract/compile",
      "/contract/deploy", "/contract/fund",  "/contract/approve", "/contract/invoke",
  };
  // Holds 1'048'576 bytes of 'x' plus 11 bytes of wrapper, 1'048'587 in all. That is past the
  // one-mebibyte read limit these routes share.
  const std::string too_large = "{\"memo\":\"" + std::string(1'048'576, 'x') + "\"}";
  // Starts at 3 bytes and grows 3 bytes at a time, so it stops at exactly 1'048'500. The closing
  // bracket makes 1'048'501 bytes, just inside the limit, holding 349'500 empty objects.
  std::string empties = "[{}";
  while (empties.size() < 1'048'500) empties += ",{}";
  empties += "]";
  for (const char* route : routes) {
    SCOPED_TRACE(route);
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      ExpectError(t_.Request(method, route, "{}"), 405, "POST required");
    }
    // The prefix is "invalid json:", unlike the "invalid transaction json:" of the chain routes.
    ExpectError(t_.Post(route, ""), 400, "invalid json: EOF");

    // The decoder takes 'n' as the start of null and fails at the 'o' that follows it.
    ExpectError(t_.Post(route, "{\"id\": nope}"), 400,
                "invalid json: invalid character 'o' in literal null (expecting 'u')");
    // A value of the wrong shape is refused like malformed JSON, and a list of a megabyte of
    // empty objects is refused as a list without one of them being built.
    for (const std::string& list : {std::string("[1,2]"), empties}) {
      // Both lists fit within the limit. They are refused only because a top-level array cannot
      // fill the route's object type.
      Reply r = t_.Post(route, list);
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(Parse(r)["error"].get<std::string>().starts_with(
          "invalid json: json: cannot unmarshal array into value of type "))
          << Clip(r.body);
    }
    // The same list under an unknown member is skipped: the route answers as to "{}".
    Reply skipped = t_.Post(route, "{\"x\":" + empties + "}");
    // value gives "" when the reply has no error member, so a successful reply passes too. The
    // route may still refuse the empty input for its own reasons.
    EXPECT_FALSE(Parse(skipped).value("error", "").starts_with("invalid json"))
        << Clip(skipped.body);
  }
  // Every route reads through the same limit; two of them show it.
  for (const char* route : {"/escrow/create", "/contract/invoke"}) {
    SCOPED_TRACE(route);
    // The too_large body is built once above and reused for both routes.
    ExpectError(t_.Post(route, too_large), 400, "invalid json: http: request body too large");
  }
  // Only the first value is read: what follows it is never looked at, however long.
  ExpectError(t_.Post("/escrow/create", "{} " + std::string(1'100'000, 'x')), 400,
              "escrow: invalid buyer address");
  // A member of the wrong type names itself.
  ExpectError(t_.Post("/escrow/create", R"({"amount":"5"})"), 400,
              "invalid json: json: cannot unmarshal string into field amount of type uint64");
}

// Bodies read as Go's decoder reads them: member names in any letter case, syntax errors in
// its words, invalid UTF-8 kept as U+FFFD.
TEST_F(ServiceRoutes, BodiesDecodeByGoRules) {
  const std::string payout = payout_.Address();
  // Member names match case-insensitively. "Name", "PAYOUTADDRESS" and "webhookURL" fill name,
  // payoutAddress and webhookUrl, as the reply's lower-camel names show.
  Reply merchant = t_.Post("/merchant/register",
                           R"({"Name":"Lamp Shop","PAYOUTADDRESS":")" + payout +
                               R"(","webhookURL":"https://shop.example/hook"})");
  ASSERT_EQ(merchant.status, 200) << merchant.body;
  EXPECT_EQ(Parse(merchant)["merchant"]["name"], "Lamp Shop");
  EXPECT_EQ(Parse(merchant)["merchant"]["webhookUrl"], "https://shop.example/hook");

  // "Amount" and "amount" both match the amount field. Decoding is in order, so 6 overwrites 5.
  Reply escrow = t_.Post("/escrow/create", R"({"Buyer":")" + a_.Address() + R"(","sELLER":")" +
                                               b_.Address() + R"(","Amount":5,"amount":6})");
  ASSERT_EQ(escrow.status, 200) << escrow.body;
  EXPECT_EQ(Parse(escrow)["escrow"]["buyer"], a_.Address());
  EXPECT_EQ(Parse(escrow)["escrow"]["seller"], b_.Address());
  EXPECT_EQ(Parse(escrow)["escrow"]["amount"], 6);  // the last duplicate wins

  // Case-insensitive matching also holds inside nested objects: SPEC.Name reaches spec.name.
  Reply compiled = t_.Post("/contract/compile", R"({"SPEC":{"Name":"X"}})");
  ASSERT_EQ(compiled.status, 200) << compiled.body;
  EXPECT_EQ(Parse(compiled)["compiled"]["spec"]["name"], "X");

  // The body holds a raw 0xFF byte and an escaped lone low surrogate. Each is replaced by one
  // U+FFFD, so the stored name is "Caf" followed by two replacement characters.
  Reply replaced = t_.Post("/merchant/register", "{\"name\":\"Caf\xff\\udc00\",\"payoutAddress\":\"" +
                                                     payout + "\"}");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(Parse(replaced)["merchant"]["name"], "Caf\uFFFD\uFFFD");

  struct Case {
    const char* body;
    const char* error;
  };
  // Each message must match the decoder's wording exactly. With "01" the number ends after the 0,
  // so '1' is the unexpected character. "AMOUNT" still reports field amount, because the match
  // ignores case.
  const Case malformed[] = {
      {"hello", "invalid json: invalid character 'h' looking for beginning of value"},
      {"", "invalid json: EOF"},
      {" \n", "invalid json: EOF"},
      {R"({"name":"x")", "invalid json: unexpected EOF"},
      {R"({"name":"x",})", "invalid json: invalid character '}' looking for beginning of object key string"},
      {R"({"name":01})", "invalid json: invalid character '1' after object key:value pair"},
      {R"({"amount":1.5})", "invalid json: json: cannot unmarshal number 1.5 into field amount of type uint64"},
      {R"({"AMOUNT":-1})", "invalid json: json: cannot unmarshal number -1 into field amount of type uint64"},
      {R"("buyer")", "invalid json: json: cannot unmarshal string into value of type escrow.CreateInput"},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.body);
    ExpectError(t_.Post("/escrow/create", c.body), 400, c.error);
  }
}

TEST_F(ServiceRoutes, TagsRegisterResolveAndReverse) {
  // The signed text names the tag in its normalised form, alice_1. The request then sends it
  // padded, upper-cased and prefixed, and the signature is still accepted.
  const std::string signed_text = "zelktag:register:alice_1:" + a_.Address();
  Reply reg = Post("/tag/register", {{"tag", "  ZELK#Alice_1 "},
                                     {"signed", SignedJson(SignAction(a_, signed_text))}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  // createdAt is set by the server, so the test reads it back and only bounds it. The value is
  // then put into the exact expected record.
  const int64_t created = Parse(reg)["record"]["createdAt"].get<int64_t>();
  EXPECT_GT(created, 1'700'000'000'000);
  const std::string record = R"({"record":{"tag":"alice_1","address":")" + a_.Address() +
                             R"(","createdAt":)" + std::to_string(created) + "}}";
  // ExpectJson compares text, so this also fixes the member order tag, address, createdAt.
  ExpectJson(reg, 200, record);

  // Every method reads; the tag is normalised on the way in.
  ExpectJson(Get("/tag/resolve?tag=alice_1"), 200, record);
  // Resolve reads only the query, so a POST with a non-JSON body still answers. "%40ALICE_1"
  // decodes to "@ALICE_1", which normalises to alice_1.
  ExpectJson(t_.Post("/tag/resolve?tag=%40ALICE_1", "not even json"), 200, record);
  ExpectJson(Get("/tag/reverse?address=" + a_.Address()), 200, R"({"tag":"alice_1"})");
  // An address with no tag answers 200 with a null tag, unlike an unknown tag on resolve, which
  // gives 404. A missing address parameter is treated the same way.
  ExpectJson(Get("/tag/reverse?address=" + b_.Address()), 200, R"({"tag":null})");
  ExpectJson(Get("/tag/reverse"), 200, R"({"tag":null})");
  // A tag that is too short, "x", and a missing tag parameter both end up as "tag not found".
  for (const char* target : {"/tag/resolve?tag=bob", "/tag/resolve?tag=x", "/tag/resolve"}) {
    SCOPED_TRACE(target);
    ExpectError(Get(target), 404, "tag not found");
  }

  authsig::SignedAction forged = SignAction(b_, "zelktag:register:bob:" + b_.Address());
  // Changes a single character of the signature. The action text and public key stay as signed, so
  // only the signature check can fail.
  forged.Signature[10] = forged.Signature[10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    json body;
    const char* error;
  };
  // The length rule is checked before any signature. A request with no signed member is refused as
  // an action mismatch. The "taken" case carries a correct signature by b_ and is still refused.
  const Case refused[] = {
      {"too short", {{"tag", "ab"}, {"signed", SignedJson(SignAction(b_, "zelktag:register:ab:" + b_.Address()))}},
       "nameservice: tag must be 3–20 chars: a–z, 0–9, _"},
      {"no signature", {{"tag", "bob"}}, "authsig: action mismatch"},
      {"text for another tag", {{"tag", "bob"}, {"signed", SignedJson(SignAction(b_, signed_text))}},
       "authsig: action mismatch"},
      {"forged signature", {{"tag", "bob"}, {"signed", SignedJson(forged)}}, "authsig: invalid signature"},
      {"taken", {{"tag", "alice_1"}, {"signed", SignedJson(SignAction(b_, "zelktag:register:alice_1:" + b_.Address()))}},
       "nameservice: tag already taken"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectError(Post("/tag/register", c.body), 400, c.error);
  }
  // After all the refusals, alice_1 still resolves to the same record and bob was never stored.
  ExpectJson(Get("/tag/resolve?tag=alice_1"), 200, record);
  ExpectError(Get("/tag/resolve?tag=bob"), 404, "tag not found");
}

TEST_F(ServiceRoutes, EscrowLifecycle) {
  Reply created = Post("/escrow/create", {{"buyer", a_.Address()},
                                          {"seller", b_.Address()},
                                          {"arbiter", c_.Address()},
                                          {"amount", 2500},
                                          {"memo", "a <lamp>"}});
  ASSERT_EQ(created.status, 200) << created.body;
  json e = Parse(created)["escrow"];
  const std::string id = e["id"];
  // An escrow id is "esc_" followed by 24 more characters.
  EXPECT_EQ(id.size(), 4u + 24u);
  EXPECT_TRUE(id.starts_with("esc_"));
  const std::string at = std::to_string(e["createdAt"].get<int64_t>());
  ExpectJson(created, 200,
             R"({"escrow":{"id":")" + id + R"(","buyer":")" + a_.Address() + R"(","seller":")" +
                 b_.Address() + R"(","arbiter":")" + c_.Address() +
                 R"(","amount":2500,"memo":"a \u003clamp\u003e","status":"created","createdAt":)" +
                 at + R"(,"events":[{"at":)" + at + R"(,"by":")" + a_.Address() +
                 R"(","action":"created"}]}})");
  // ExpectJson appends the newline itself, so the creation reply's trailing newline is dropped
  // before comparing.
  ExpectJson(Get("/escrow/get?id=" + id), 200, created.body.substr(0, created.body.size() - 1));

  ExpectError(Post("/escrow/create", {{"buyer", "nope"}, {"seller", b_.Address()}, {"amount", 1}}),
              400, "escrow: invalid buyer address");
  // A missing amount decodes as zero and fails the positive-amount rule.
  ExpectError(Post("/escrow/create", {{"buyer", a_.Address()}, {"seller", b_.Address()}}), 400,
              "escrow: amount must be positive");
  // An unknown id and a missing id parameter answer the same 404.
  ExpectError(Get("/escrow/get?id=esc_000000000000000000000000"), 404, "escrow not found");
  ExpectError(Get("/escrow/get"), 404, "escrow not found");
  ExpectError(Get("/escrow/list"), 400, "missing address parameter");
  ExpectError(Get("/escrow/list?address="), 400, "missing address parameter");
  // An address that appears in no escrow lists null, not an empty array.
  ExpectJson(Get("/escrow/list?address=" + payout_.Address()), 200, R"({"escrows":null})");
  // The escrow is found under the arbiter's address as well as under the parties'.
  json listed = Parse(Get("/escrow/list?address=" + c_.Address()))["escrows"];
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);

  // The signed text is "escrow:<verb>:<id>". The verb is passed separately from the action so that
  // a case can sign one step and ask for another.
  auto act = [&](const std::string& action, const wallet::Wallet& by, std::string_view verb,
                 const std::string& note = "") {
    return Post("/escrow/action", {{"id", id},
                                   {"action", action},
                                   {"note", note},
                                   {"signed", SignedJson(SignAction(by, "escrow:" + std::string(verb) + ":" + id))}});
  };
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // Every Case holds its Reply, so all six requests are sent in order while the array is built,
  // before any check runs. None changes the escrow: it is still "created" when the buyer funds it
  // below.
  const Case refused[] = {
      {"capital F", act("Fund", a_, "fund"), "unknown action"},
      {"empty action", act("", a_, "fund"), "unknown action"},
      {"padded", act(" fund", a_, "fund"), "unknown action"},
      {"seller funds", act("fund", b_, "fund"), "authsig: address not authorized for this action"},
      {"text of another step", act("fund", a_, "release"), "authsig: action mismatch"},
      {"release before funding", act("release", a_, "release"), "escrow: cannot release a created escrow"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectError(c.reply, 400, c.error);
  }
  // Without a signed member this still reports "not found", so the id is looked up before any
  // signature check. The route answers 400 here, where the get route answers 404.
  ExpectError(Post("/escrow/action", {{"id", "esc_x"}, {"action", "fund"}}), 400, "escrow: not found");

  // The buyer funds (a note is not kept for funding), the seller disputes, the arbiter refunds.
  Reply funded = act("fund", a_, "fund", "ignored");
  ASSERT_EQ(funded.status, 200) << funded.body;
  json f = Parse(funded)["escrow"];
  EXPECT_EQ(f["status"], "funded");
  EXPECT_FALSE(f["events"][1].contains("note"));
  Reply disputed = act("dispute", b_, "dispute", "never arrived");
  ASSERT_EQ(disputed.status, 200) << disputed.body;
  EXPECT_EQ(Parse(disputed)["escrow"]["events"][2]["note"], "never arrived");
  // Once disputed, another dispute is refused, even from the arbiter.
  ExpectError(act("dispute", c_, "dispute"), 400, "escrow: cannot dispute a disputed escrow");
  // The arbiter may refund a disputed escrow. Resolving adds resolvedAt and a fourth event by the
  // arbiter.
  Reply refunded = act("refund", c_, "refund", "arbiter says so");
  ASSERT_EQ(refunded.status, 200) << refunded.body;
  json r = Parse(refunded)["escrow"];
  EXPECT_EQ(r["status"], "refunded");
  EXPECT_TRUE(r.contains("resolvedAt"));
  EXPECT_EQ(r["events"][3]["by"], c_.Address());
  // A refunded escrow cannot be released, and the stored status stays "refunded".
  ExpectError(act("release", a_, "release"), 400, "escrow: cannot release a refunded escrow");
  EXPECT_EQ(Parse(Get("/escrow/get?id=" + id))["escrow"]["status"], "refunded");
}

TEST_F(ServiceRoutes, MerchantsShowTheirKeyOnlyAtRegistration) {
  // The name is trimmed, and the stored name becomes "Lamp Shop".
  Reply reg = Post("/merchant/register", {{"name", " Lamp Shop "}, {"payoutAddress", payout_.Address()}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  json m = Parse(reg)["merchant"];
  const std::string id = m["id"];
  const std::string key = m["apiKey"];
  EXPECT_TRUE(id.starts_with("mer_"));
  EXPECT_FALSE(key.empty());
  const std::string at = std::to_string(m["createdAt"].get<int64_t>());
  ExpectJson(reg, 200, R"({"merchant":{"id":")" + id + R"(","name":"Lamp Shop","payoutAddress":")" +
                           payout_.Address() + R"(","apiKey":")" + key + R"(","createdAt":)" + at + "}}");
  // The same merchant read back lacks apiKey, so the registration reply is the only place the key
  // appears.
  ExpectJson(Get("/merchant/get?id=" + id), 200,
             R"({"merchant":{"id":")" + id + R"(","name":"Lamp Shop","payoutAddress":")" +
                 payout_.Address() + R"(","createdAt":)" + at + "}}");
  ExpectError(Get("/merchant/get?id=mer_nope"), 404, "merchant not found");
  ExpectError(Get("/merchant/get"), 404, "merchant not found");
  // A name that is blank after trimming counts as missing.
  ExpectError(Post("/merchant/register", {{"name", " "}, {"payoutAddress", payout_.Address()}}),
              400, "merchant: name required");
  ExpectError(Post("/merchant/register", {{"name", "x"}, {"payoutAddress", "ZELKnope"}}), 400,
              "merchant: invalid payout address");
}

// The node has no RPC token here, so the Authorization header is free to carry the merchant key.
TEST_F(ServiceRoutes, InvoiceKeyWithoutRpcToken) {
  auto [id, key] = RegisterMerchant("Lamp Shop");
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  // "Bearer " is optional and surrounding blanks and tabs are dropped, but "bearer" in lower case
  // is kept as part of the value and fails. An empty Authorization falls through to X-API-Key,
  // while a non-empty one is used even when wrong.
  const Case cases[] = {
      {"bearer key", "Authorization: Bearer " + key + "\r\n", 200},
      {"bare key", "Authorization: " + key + "\r\n", 200},
      {"bearer key with blanks", "Authorization: Bearer  " + key + "\t\r\n", 200},
      {"X-API-Key", "X-API-Key: " + key + "\r\n", 200},
      {"empty Authorization", "Authorization: \r\nX-API-Key: " + key + "\r\n", 200},
      {"lower-case bearer", "Authorization: bearer " + key + "\r\n", 401},
      {"Authorization wins", "Authorization: Bearer other\r\nX-API-Key: " + key + "\r\n", 401},
      {"no key", "", 401},
      {"wrong key", "X-API-Key: " + key + "x\r\n", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post("/merchant/invoice/create", {{"amount", 700}, {"orderRef", "o-1"}}, c.headers);
    if (c.status == 401) {
      ExpectError(r, 401, "merchant: invalid API key");
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    json inv = Parse(r)["invoice"];
    EXPECT_EQ(inv["merchantId"], id);
    EXPECT_EQ(inv["amount"], 700);
    EXPECT_EQ(inv["orderRef"], "o-1");
    EXPECT_EQ(inv["status"], "pending");
    // expiresAt is always exactly 3'600'000 after createdAt.
    EXPECT_EQ(inv["expiresAt"].get<int64_t>() - inv["createdAt"].get<int64_t>(), 3'600'000);
  }
  ExpectError(Post("/merchant/invoice/create", {{"amount", 0}}, "X-API-Key: " + key + "\r\n"),
              400, "merchant: amount must be positive");

  // Listing takes the same key, and only that merchant's.
  auto [other_id, other_key] = RegisterMerchant("Other Shop");
  // A missing merchantId is reported before any key check. An unknown merchant gives 401, not 404.
  ExpectError(Get("/merchant/invoices"), 400, "missing merchantId parameter");
  ExpectError(Get("/merchant/invoices?merchantId=" + id), 401, "merchant: invalid API key");
  ExpectError(Get("/merchant/invoices?merchantId=" + id, "X-API-Key: " + other_key + "\r\n"), 401,
              "merchant: invalid API key");
  ExpectError(Get("/merchant/invoices?merchantId=mer_nope", "X-API-Key: " + key + "\r\n"), 401,
              "merchant: invalid API key");
  json listed = Parse(Get("/merchant/invoices?merchantId=" + id, "Authorization: Bearer " + key + "\r\n"));
  ASSERT_TRUE(listed["invoices"].is_array()) << listed.dump();
  // Five invoices, one from each of the five cases above that answered 200.
  EXPECT_EQ(listed["invoices"].size(), 5u);
  // A merchant with no invoices lists null.
  ExpectJson(Get("/merchant/invoices?merchantId=" + other_id, "X-API-Key: " + other_key + "\r\n"),
             200, R"({"invoices":null})");

  json inv = listed["invoices"][0];
  // The get route needs no key and returns the same object the list held.
  Reply got = Get("/merchant/invoice/get?id=" + inv["id"].get<std::string>());
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Parse(got)["invoice"], inv);
  ExpectError(Get("/merchant/invoice/get?id=inv_nope"), 404, "invoice not found");
  ExpectError(Get("/merchant/invoice/get"), 404, "invoice not found");
}

// With an RPC token, Authorization must carry the gate token, so the merchant key can only travel
// in X-API-Key.
TEST(ServiceRoutesToken, InvoiceKeyTravelsInXApiKeyBehindTheToken) {
  TestNode t;
  t.cfg.RPCToken = "s3cret";
  ASSERT_TRUE(t.Start());
  const std::string gate = "Authorization: Bearer s3cret\r\n";
  const std::string payout = FixedWallet(authsig::testing::kKeyD).Address();
  Reply reg = t.Request("POST", "/merchant/register",
                        json{{"name", "Shop"}, {"payoutAddress", payout}}.dump(), gate);
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string id = Parse(reg)["merchant"]["id"];
  const std::string key = Parse(reg)["merchant"]["apiKey"];
  const std::string invoice = R"({"amount":5})";

  Reply created = t.Request("POST", "/merchant/invoice/create", invoice, gate + "X-API-Key: " + key + "\r\n");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Parse(created)["invoice"]["merchantId"], id);
  // The token is not a merchant key.
  ExpectError(t.Request("POST", "/merchant/invoice/create", invoice, gate), 401,
              "merchant: invalid API key");
  ExpectError(t.Request("POST", "/merchant/invoice/create", invoice,
                        gate + "X-API-Key: " + key + "x\r\n"),
              401, "merchant: invalid API key");
  // Without the token the gate answers first.
  Reply gated = t.Request("POST", "/merchant/invoice/create", invoice, "X-API-Key: " + key + "\r\n");
  EXPECT_EQ(gated.status, 401);
  EXPECT_EQ(gated.body, "{\"error\":\"unauthorized\"}\n");

  Reply listed = t.Get("/merchant/invoices?merchantId=" + id, gate + "X-API-Key: " + key + "\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Only the first of the three create requests succeeded, so the list holds one invoice.
  EXPECT_EQ(Parse(listed)["invoices"].size(), 1u);
  ExpectError(t.Get("/merchant/invoices?merchantId=" + id, gate), 401, "merchant: invalid API key");
}

// Payments: coins mined to the payer, invoices paid through the node's mempool.
class InvoicePayment : public ServiceRoutes {
 protected:
  // Mines one block paying payer_, so that the payer has a balance, then registers a merchant and
  // keeps only its key.
  void SetUp() override {
    ServiceRoutes::SetUp();
    t_.Mine(payer_.Address());
    key_ = RegisterMerchant("Lamp Shop").second;
  }

  core::Transaction Pay(uint64_t amount, uint64_t nonce, const std::string& to = "") {
    // Pays payout_, the merchant's payout address, unless another recipient is given. The nonce is
    // passed through, so tests can send gaps and reuses on purpose.
    return SignedTransfer(payer_, to.empty() ? payout_.Address() : to, amount, 10, nonce);
  }
  Reply PayInvoice(const std::string& invoice_id, const core::Transaction& tx) {
    return Post("/merchant/invoice/pay", {{"invoiceId", invoice_id}, {"tx", TxJson(tx)}});
  }

  wallet::Wallet payer_ = TestWallet(0);
  std::string key_;
};

TEST_F(InvoicePayment, PaysOnceAndRefusesWhatCannotConfirm) {
  // Each refused case below is checked against this invoice for 1'000.
  json inv = CreateInvoice(key_, 1'000);
  const std::string id = inv["id"];

  struct Case {
    const char* name;
    core::Transaction tx;
    const char* error;
  };
  // Each refusal names its own reason: a nonce gap, another recipient, too little, or more than
  // the mined balance. The invoice stays pending after every one.
  const Case refused[] = {
      {"nonce gap", Pay(1'000, 1), "merchant: payment cannot confirm"},
      {"wrong recipient", Pay(1'000, 0, a_.Address()), "merchant: payment recipient does not match invoice"},
      {"short amount", Pay(999, 0), "merchant: payment amount is less than invoice amount"},
      {"more than the balance", Pay(6'000'000'000, 0), "merchant: payment rejected: core: insufficient funds"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectError(PayInvoice(id, c.tx), 400, c.error);
    EXPECT_EQ(InvoiceStatus(id), "pending");
  }
  // An empty mempool shows that no refused payment was pooled.
  EXPECT_EQ(t_.node->Mempool->Size(), 0u);
  ExpectError(PayInvoice("inv_nope", Pay(1'000, 0)), 400, "merchant: invoice not found");
  // With no tx member the empty default transaction is checked, and the recipient check reports
  // first.
  ExpectError(Post("/merchant/invoice/pay", {{"invoiceId", id}}), 400,
              "merchant: payment recipient does not match invoice");

  // Paying 1'200 for a 1'000 invoice is accepted. The payer address and txid are recorded on the
  // invoice.
  const core::Transaction tx = Pay(1'200, 0);
  Reply paid = PayInvoice(id, tx);
  ASSERT_EQ(paid.status, 200) << paid.body;
  json p = Parse(paid);
  EXPECT_EQ(p["txid"], tx.ID());
  EXPECT_EQ(p["invoice"]["status"], "paid");
  EXPECT_EQ(p["invoice"]["txid"], tx.ID());
  EXPECT_EQ(p["invoice"]["payerAddress"], payer_.Address());
  EXPECT_TRUE(t_.node->Mempool->Has(tx.ID()));

  // Asking again answers with the recorded payment and submits nothing, whatever is sent.
  for (const core::Transaction& again : {tx, Pay(5'000, 7)}) {
    Reply repeat = PayInvoice(id, again);
    ASSERT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(Parse(repeat)["txid"], tx.ID());
  }
  EXPECT_EQ(t_.node->Mempool->Size(), 1u);

  // A second invoice cannot be paid with the nonce the pooled payment holds, nor with the
  // next one while that payment waits; once it is mined, the next nonce pays.
  const std::string second = CreateInvoice(key_, 500)["id"];
  // Nonce 0 is held by the pooled payment. Nonce 1 would come next, but it is refused too while
  // that payment is only pooled.
  ExpectError(PayInvoice(second, Pay(600, 0)), 400, "merchant: payment cannot confirm");
  ExpectError(PayInvoice(second, Pay(500, 1)), 400, "merchant: payment cannot confirm");
  // Mining the payment confirms nonce 0. After that, nonce 0 is spent and nonce 1 pays the second
  // invoice.
  t_.Mine(a_.Address(), {tx});
  ExpectError(PayInvoice(second, Pay(600, 0)), 400, "merchant: payment cannot confirm");
  EXPECT_EQ(InvoiceStatus(second), "pending");
  Reply next = PayInvoice(second, Pay(500, 1));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(InvoiceStatus(second), "paid");
}

TEST_F(InvoicePayment, PooledTransactionOfTheSenderBlocksItsNonce) {
  const std::string id = CreateInvoice(key_, 1'000)["id"];
  // A transfer elsewhere with nonce 0 waits in the mempool.
  Reply sent = t_.Post("/tx", TxJson(Pay(50, 0, a_.Address())).dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  ExpectError(PayInvoice(id, Pay(1'000, 0)), 400, "merchant: payment cannot confirm");
  EXPECT_EQ(InvoiceStatus(id), "pending");
  EXPECT_EQ(t_.node->Mempool->Size(), 1u);
}

TEST_F(InvoicePayment, ConcurrentPaymentsWithOneNonceAdmitOnlyOne) {
  constexpr int kInvoices = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kInvoices; ++i) ids.push_back(CreateInvoice(key_, 100)["id"]);
  // Atomic counters, because the six request threads update them at the same time.
  std::atomic<int> paid{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInvoices; ++i) {
    // Different amounts make different transactions with the same nonce.
    threads.emplace_back([&, i] {
      Reply r = PayInvoice(ids[i], Pay(100 + i, 0));
      if (r.status == 200) ++paid;
      if (r.status == 400 && r.body == "{\"error\":\"merchant: payment cannot confirm\"}\n") ++refused;
    });
  }
  for (std::thread& th : threads) th.join();
  // With one free nonce, the test requires exactly one payment to be admitted and the other five
  // to get the "cannot confirm" refusal, leaving one pooled transaction.
  EXPECT_EQ(paid.load(), 1);
  EXPECT_EQ(refused.load(), kInvoices - 1);
  EXPECT_EQ(t_.node->Mempool->Size(), 1u);
}

}  // namespace
}  // namespace zelk::node::testing
