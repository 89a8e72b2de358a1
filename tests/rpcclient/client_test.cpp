#include "rpcclient/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/genesis.h"
#include "rpcclient/fake_node.h"
#include "wallet/keys.h"

namespace zelk::rpcclient {
namespace {

using testing::FakeNode;
using testing::Json;
using testing::Request;
using testing::Response;

FakeNode::Handler Always(Response r) {
  return [r](const Request&) { return r; };
}

core::Transaction SignedPayment() {
  auto w = wallet::FromPrivateKeyHex("1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988");
  EXPECT_TRUE(w.has_value());
  core::Transaction tx;
  tx.from = w->Address();
  tx.to = "WhgToZN7oNwPWan29uCt8YExAw6hnFex4y";
  tx.amount = 1'250'000'000;
  tx.fee = 10'000;
  tx.nonce = 4;
  tx.timestamp = 1'700'000'123;
  EXPECT_TRUE(tx.Sign(*w).has_value());
  return tx;
}

TEST(ClientTest, AccountSendsAddressQueryAndReadsRecord) {
  FakeNode node(Always(Json(200, "{\"balance\":150000000,\"nonce\":3}\n")));
  auto account = New(node.url()).Account("Wa b&c~\xc3\xa9");
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_EQ(account->balance, 150'000'000u);
  EXPECT_EQ(account->nonce, 3u);
  Request r = node.only();
  EXPECT_EQ(r.method, "GET");
  // Form encoding as Go's url.Values writes it: blank as "+", "~" kept, bytes as %XX.
  EXPECT_EQ(r.target, "/account?address=Wa+b%26c~%C3%A9");
  EXPECT_EQ(r.body, "");
}

TEST(ClientTest, UnknownAddressIsZeroAccount) {
  FakeNode node(Always(Json(200, "{\"balance\":0,\"nonce\":0}\n")));
  auto account = New(node.url()).Account("W1");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(*account, core::Account{});
}

TEST(ClientTest, BearerHeaderOnlyWithToken) {
  FakeNode node(Always(Json(200, "{\"coin\":\"ZelkMint\"}\n")));
  ASSERT_TRUE(New(node.url()).Status().has_value());
  ASSERT_TRUE(NewWithToken(node.url(), "s3cret").Status().has_value());
  ASSERT_TRUE(NewWithToken(node.url(), "s3cret").SubmitTx(SignedPayment()).has_value());
  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].Has("authorization"));
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[2].Header("authorization"), "Bearer s3cret");
  // An empty token is no token.
  ASSERT_TRUE(NewWithToken(node.url(), "").Status().has_value());
  EXPECT_FALSE(node.requests().back().Has("authorization"));
}

TEST(ClientTest, TokenThatCannotBeAHeaderFailsWithoutShowingIt) {
  FakeNode node(Always(Json(200, "{}\n")));
  auto status = NewWithToken(node.url(), "abc\r\nX-Evil: 1").Status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message().find("abc"), std::string::npos);
  EXPECT_TRUE(node.requests().empty());
}

TEST(ClientTest, TrailingSlashOfBaseIsDropped) {
  FakeNode node(Always(Json(200, "{\"status\":\"accepted\",\"txid\":\"ab\"}\n")));
  Client client = New(node.url() + "/");
  EXPECT_EQ(client.base(), node.url());
  ASSERT_TRUE(client.Account("W1").has_value());
  ASSERT_TRUE(client.SubmitTx(SignedPayment()).has_value());
  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/account?address=W1");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/tx");
}

TEST(ClientTest, BasePathIsKeptAndRoutesAppended) {
  FakeNode node(Always(Json(200, "{}\n")));
  ASSERT_TRUE(New(node.url() + "/rpc").Status().has_value());
  EXPECT_EQ(node.only().target, "/rpc/status");
}

TEST(ClientTest, FailureRepliesBecomeErrors) {
  struct Case {
    const char* name;
    Response reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"json error", Json(400, "{\"error\":\"missing address parameter\"}\n"), "rpc: missing address parameter"},
      {"method", Json(405, "{\"error\":\"POST required\"}\n"), "rpc: POST required"},
      {"bearer gate plain text", {401, "{\"error\":\"unauthorized\"}\n", "text/plain; charset=utf-8"}, "rpc: unauthorized"},
      {"router 404", {404, "404 page not found\n", "text/plain; charset=utf-8"}, "rpc: status 404"},
      {"empty error", Json(500, "{\"error\":\"\"}"), "rpc: status 500"},
      {"error not text", Json(400, "{\"error\":5}"), "rpc: status 400"},
      {"not an object", Json(400, "[\"error\"]"), "rpc: status 400"},
      {"empty body", Json(502, ""), "rpc: status 502"},
  };
  for (const Case& c : cases) {
    FakeNode node(Always(c.reply));
    auto account = New(node.url()).Account("W1");
    ASSERT_FALSE(account.has_value()) << c.name;
    EXPECT_EQ(account.error().message(), c.want) << c.name;
  }
}

TEST(ClientTest, BadSuccessBodiesFailAsParseErrors) {
  // Negative, fractional, too large or mistyped numbers are refused, never converted.
  const std::vector<std::string> bodies = {
      "not json",
      "",
      "[1,2]",
      "{\"balance\":-1}",
      "{\"balance\":1.5}",
      "{\"balance\":1e3}",
      "{\"balance\":18446744073709551616}",
      "{\"nonce\":\"3\"}",
      "{\"balance\":1} trailing",
  };
  for (const std::string& body : bodies) {
    FakeNode node(Always(Json(200, body)));
    auto account = New(node.url()).Account("W1");
    ASSERT_FALSE(account.has_value()) << body;
    EXPECT_FALSE(account.error().message().starts_with("rpc:")) << body;
    EXPECT_FALSE(account.error().message().empty()) << body;
  }
}

TEST(ClientTest, StatusHoldsEveryNumberAsDouble) {
  FakeNode node(Always(Json(200,
      "{\"coin\":\"ZelkMint\",\"height\":1000000,\"difficulty_bits\":520159231,\"mining\":false,"
      "\"hashes\":18446744073709551615,\"nested\":{\"list\":[1,-2]}}\n")));
  auto status = New(node.url()).Status();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(Member(*status, "coin"), "ZelkMint");
  EXPECT_TRUE(Member(*status, "height").is_number_float());
  EXPECT_EQ(Member(*status, "height").get<double>(), 1e6);
  EXPECT_EQ(Member(*status, "difficulty_bits").get<double>(), 520159231.0);
  EXPECT_EQ(Member(*status, "hashes").get<double>(), 18446744073709551616.0);
  EXPECT_EQ(Member(*status, "mining"), false);
  EXPECT_TRUE(Member(*status, "nested")["list"][1].is_number_float());
  EXPECT_EQ(Member(*status, "nested")["list"][1].get<double>(), -2.0);
  EXPECT_TRUE(Member(*status, "absent").is_null());
  EXPECT_EQ(node.only().target, "/status");
}

TEST(ClientTest, StatusRefusesNonObjectsAndOutOfRangeNumbers) {
  for (const char* body : {"[1]", "\"text\"", "{\"height\":1e400}", "{\"height\":-1e999}"}) {
    FakeNode node(Always(Json(200, body)));
    EXPECT_FALSE(New(node.url()).Status().has_value()) << body;
  }
  FakeNode null_node(Always(Json(200, "null")));
  auto empty = New(null_node.url()).Status();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ClientTest, SubmitTxPostsTransactionJson) {
  core::Transaction tx = SignedPayment();
  FakeNode node(Always(Json(200, "{\"status\":\"accepted\",\"txid\":\"" + tx.ID() + "\"}\n")));
  auto txid = New(node.url()).SubmitTx(tx);
  ASSERT_TRUE(txid.has_value()) << txid.error().message();
  EXPECT_EQ(*txid, tx.ID());
  Request r = node.only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/tx");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body, core::ToJson(tx));
}

TEST(ClientTest, SubmitTxRefusals) {
  FakeNode refused(Always(Json(400, "{\"error\":\"core: nonce too low\"}\n")));
  auto a = New(refused.url()).SubmitTx(SignedPayment());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "rpc: core: nonce too low");

  // An "error" member in a success reply is the error itself, without a prefix.
  FakeNode odd(Always(Json(200, "{\"error\":\"pool full\",\"txid\":\"ab\"}\n")));
  auto b = New(odd.url()).SubmitTx(SignedPayment());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "pool full");
}

TEST(ClientTest, GetWorkDecodesCandidate) {
  core::Block block = core::GenesisBlock();
  std::string target(64, '0');
  target[4] = 'f';
  FakeNode node(Always(Json(200, "{\"block\":" + core::ToJson(block) + ",\"target\":\"" + target +
                                     "\",\"bits\":520159231,\"height\":7}\n")));
  auto work = New(node.url()).GetWork("Wpayee");
  ASSERT_TRUE(work.has_value()) << work.error().message();
  EXPECT_EQ(work->block, block);
  EXPECT_EQ(work->target, target);
  EXPECT_EQ(work->bits, 0x1f00ffffu);
  EXPECT_EQ(work->height, 7u);
  EXPECT_EQ(node.only().target, "/getwork?address=Wpayee");

  FakeNode bad(Always(Json(200, "{\"bits\":4294967296}")));
  EXPECT_FALSE(New(bad.url()).GetWork("W").has_value());
}

TEST(ClientTest, SubmitWorkPostsBlockAndReturnsReply) {
  core::Block block = core::GenesisBlock();
  FakeNode node(Always(Json(200, "{\"hash\":\"" + block.Hash() + "\",\"height\":0,\"status\":\"accepted\"}\n")));
  auto reply = New(node.url()).SubmitWork(block);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(Member(*reply, "hash"), block.Hash());
  EXPECT_EQ(Member(*reply, "status"), "accepted");
  Request r = node.only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/submitwork");
  EXPECT_EQ(r.body, core::ToJson(block));

  FakeNode refused(Always(Json(400, "{\"error\":\"core: invalid proof of work\"}\n")));
  auto failed = New(refused.url()).SubmitWork(block);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "rpc: core: invalid proof of work");
}

TEST(ClientTest, ChainContractQueriesId) {
  FakeNode node([](const Request& r) {
    if (r.query == "id=c1") return Json(200, "{\"fundedAt\":12,\"vm\":{\"status\":\"active\"}}\n");
    return Json(404, "{\"error\":\"contract not deployed on-chain\"}\n");
  });
  auto record = New(node.url()).ChainContract("c1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Member(*record, "fundedAt").get<double>(), 12.0);
  auto missing = New(node.url()).ChainContract("");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "rpc: contract not deployed on-chain");
  EXPECT_EQ(node.requests().back().target, "/chain/contract?id=");
}

TEST(ClientTest, RedirectsAreFollowed) {
  FakeNode node([](const Request& r) {
    if (r.path == "/moved/status") return Response{308, "", "text/html", {{"Location", "/status"}}};
    return Json(200, "{\"coin\":\"ZelkMint\"}\n");
  });
  auto followed = New(node.url() + "/moved").Status();
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(Member(*followed, "coin"), "ZelkMint");
  ASSERT_EQ(node.requests().size(), 2u);
  EXPECT_EQ(node.requests()[1].target, "/status");
}

TEST(ClientTest, UnreachableNodeGivesTransportError) {
  std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto status = New(url).Status();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message().starts_with("Get \"" + url + "/status\": ")) << status.error().message();
  auto sent = New(url).SubmitTx(SignedPayment());
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().message().starts_with("Post \"" + url + "/tx\": ")) << sent.error().message();
}

TEST(ClientTest, MalformedOrForeignUrlsFail) {
  for (const char* url : {"not a url", "ftp://127.0.0.1:1", "file:///etc", ""}) {
    auto status = New(url).Status();
    ASSERT_FALSE(status.has_value()) << url;
    EXPECT_TRUE(status.error().message().starts_with("Get \"")) << status.error().message();
  }
}

TEST(HttpTest, ReplyBodyIsCapped) {
  FakeNode node([](const Request& r) { return Json(200, std::string(r.path == "/big" ? 1001 : 1000, 'x')); });
  HttpRequest request{"GET", node.url() + "/fits", "", {}, std::chrono::seconds(5), 1000};
  auto fits = Perform(request);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 1000u);
  request.url = node.url() + "/big";
  auto big = Perform(request);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "Get \"" + request.url + "\": reply body larger than 1000 bytes");
}

TEST(HttpTest, EncodeQueryMatchesFormEncoding) {
  // Expected texts as Go's url.Values.Encode writes them.
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x y"}}), "a=x+y&b=2");
  EXPECT_EQ(EncodeQuery({{"id", "a/b?c=d#e%f+g"}}), "id=a%2Fb%3Fc%3Dd%23e%25f%2Bg");
  EXPECT_EQ(EncodeQuery({{"k", "-_.~"}}), "k=-_.~");
}

TEST(HttpTest, RedactURLHidesPasswordOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://user:pw@host:1/p", "http://user:***@host:1/p"},
           {"http://user@host/p", "http://user@host/p"},
           {"http://host:8339/a@b", "http://host:8339/a@b"},
           {"http://u:p@ss@host/", "http://u:***@host/"},
           {"no scheme", "no scheme"},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

TEST(HttpTest, TransportErrorRedactsPassword) {
  std::string url = "http://me:hunter2@127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto status = New(url).Status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message().find("hunter2"), std::string::npos);
  EXPECT_NE(status.error().message().find("me:***@"), std::string::npos);
}

}  // namespace
}  // namespace zelk::rpcclient
