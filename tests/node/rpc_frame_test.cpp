// The RPC frame over real sockets: the bearer gate, unknown paths, methods, body limits and
// reply escaping, against a real node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/rpc.h"
#include "rpc_fixture.h"

namespace zelk::node::testing {
namespace {

constexpr char kUnauthorized[] = "{\"error\":\"unauthorized\"}\n";

void ExpectUnauthorized(const Reply& r) {
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, kUnauthorized);
}

TEST(RpcFrame, BearerGateChecksTheWholeHeaderValue) {
  TestNode t;
  t.cfg.RPCToken = "s3cret";
  ASSERT_TRUE(t.Start());

  EXPECT_EQ(t.Get("/status", "Authorization: Bearer s3cret\r\n").status, 200);
  struct Case {
    const char* name;
    const char* header;
  };
  const Case refused[] = {
      {"no header", ""},
      {"lower-case scheme", "Authorization: bearer s3cret\r\n"},
      {"two spaces", "Authorization: Bearer  s3cret\r\n"},
      {"token alone", "Authorization: s3cret\r\n"},
      {"wrong token", "Authorization: Bearer s3creT\r\n"},
      {"token prefix", "Authorization: Bearer s3cre\r\n"},
      {"token and more", "Authorization: Bearer s3cret2\r\n"},
      {"empty value", "Authorization: \r\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectUnauthorized(t.Get("/status", c.header));
  }
  // Only the first value counts.
  ExpectUnauthorized(
      t.Get("/status", "Authorization: Bearer nope\r\nAuthorization: Bearer s3cret\r\n"));
}

TEST(RpcFrame, HealthzIsTheOnlyExemptPath) {
  TestNode t;
  t.cfg.RPCToken = "tok";
  ASSERT_TRUE(t.Start());
  ExpectJson(t.Get("/healthz"), 200, R"({"height":0,"peers":0,"status":"ok"})");
  ExpectUnauthorized(t.Get("/healthz/"));
  // The gate runs before the router: an unknown path without the token is refused, not missing.
  ExpectUnauthorized(t.Get("/nowhere"));
  Reply missing = t.Get("/nowhere", "Authorization: Bearer tok\r\n");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(RpcFrame, UnknownPathsAndMethods) {
  TestNode t;
  ASSERT_TRUE(t.Start());
  for (const char* path : {"/nowhere", "/status/", "/chain", "/chain/contract/x"}) {
    SCOPED_TRACE(path);
    Reply r = t.Get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // Unclean paths are sent to their clean form.
  Reply redirected = t.Get("//status");
  EXPECT_EQ(redirected.status, 301);
  EXPECT_EQ(redirected.headers.Get("Location"), "/status");

  for (const char* path : {"/send", "/tx", "/verify", "/submitwork"}) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      ExpectJson(t.Request(method, path, "{}"), 405, R"({"error":"POST required"})");
    }
  }
  // Reading routes answer every method alike.
  Reply get = t.Get("/status");
  Reply post = t.Post("/status", "{}");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, get.body);
}

TEST(RpcFrame, BadBodiesGetTheRoutePrefixAndTheDecoderText) {
  TestNode t;
  ASSERT_TRUE(t.Start());
  struct Case {
    const char* path;
    std::string body;
    const char* error;
  };
  const std::string tx_prefix = "invalid transaction json: ";
  const std::string block_prefix = "invalid block json: ";
  const Case cases[] = {
      {"/tx", "", "EOF"},
      {"/send", "   ", "EOF"},
      {"/verify", "", "EOF"},
      {"/submitwork", "", "EOF"},
      {"/tx", "{\"amount\":", "unexpected EOF"},
      {"/submitwork", "{\"header\":{", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " <" + c.body + ">");
    bool block = std::string(c.path) == "/submitwork";
    ExpectJson(t.Post(c.path, c.body), 400,
               "{\"error\":" + base::JsonString((block ? block_prefix : tx_prefix) + c.error) + "}");
  }
  // Texts that are not JSON, or JSON of the wrong shape: the route's prefix and a reason.
  const std::vector<const char*> not_tx = {"not json", "[1,2]", "{\"amount\":-1}", "\"x\"",
                                           "{\"nonce\":1.5}"};
  const std::vector<const char*> not_block = {"not json", "[1,2]", "{\"header\":7}", "\"x\"",
                                              "{\"transactions\":{}}"};
  for (const char* path : {"/tx", "/send", "/verify", "/submitwork"}) {
    bool block = std::string(path) == "/submitwork";
    for (const char* body : block ? not_block : not_tx) {
      SCOPED_TRACE(std::string(path) + " " + body);
      Reply r = t.Post(path, body);
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(r.body.starts_with("{\"error\":\"" + (block ? block_prefix : tx_prefix)))
          << r.body;
    }
  }
  // Every refusal left the node serving.
  EXPECT_EQ(t.Get("/status").status, 200);
}

TEST(RpcFrame, BodyLimitCountsOnlyWhatDecodingReads) {
  TestNode t;
  ASSERT_TRUE(t.Start());
  const std::string too_large =
      R"({"error":"invalid transaction json: http: request body too large"})";

  // One JSON value longer than 1 MiB: refused, and the connection is closed after the reply.
  std::string big = "{\"from\":\"" + std::string(kMaxBodyBytes, 'a') + "\"}";
  {
    RawConn c(t.port());
    ASSERT_TRUE(c.Send("POST /tx HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(big.size()) + "\r\n\r\n" + big));
    auto r = c.ReadReply(false, 20000);
    ASSERT_TRUE(r.has_value());
    ExpectJson(*r, 400, too_large);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // A number running up to the limit could go on: it needs more than the limit too.
  ExpectJson(t.Post("/verify", std::string(kMaxBodyBytes + 10, '1')), 400,
             R"({"error":"invalid transaction json: http: request body too large"})");
  // White space up to the limit holds no value within it.
  ExpectJson(t.Post("/tx", std::string(kMaxBodyBytes + 1, ' ')), 400, too_large);

  // A first value that ends within the limit is decoded whatever follows it.
  core::Transaction coinbase;
  coinbase.from = std::string(core::kCoinbaseSender);
  const std::string tx = core::ToJson(coinbase);
  Reply padded = t.Post("/verify", tx + std::string(kMaxBodyBytes, ' ') + "junk");
  ExpectJson(padded, 200,
             "{\"reason\":\"coinbase transactions cannot be submitted\",\"txid\":\"" + coinbase.ID() +
                 "\",\"valid\":false}");
  // A value that ends exactly at the limit is whole.
  std::string exact = "{\"to\":\"" + std::string(kMaxBodyBytes - 9, 'b') + "\"}";
  ASSERT_EQ(exact.size(), kMaxBodyBytes);
  Reply at_limit = t.Post("/verify", exact + "x");
  EXPECT_EQ(at_limit.status, 200) << Clip(at_limit.body);

  // A syntax error inside the limit is reported as such, not as too large.
  Reply early = t.Post("/tx", "{]" + std::string(kMaxBodyBytes, ' '));
  EXPECT_EQ(early.status, 400);
  EXPECT_NE(early.body, too_large + "\n");
  EXPECT_TRUE(early.body.starts_with("{\"error\":\"invalid transaction json: ")) << Clip(early.body);

  // The block route allows 16 MiB.
  std::string big_block = "{\"header\":{\"prev_hash\":\"" + std::string(2 * kMaxBodyBytes, 'c') + "\"}}";
  ExpectJson(t.Post("/submitwork", big_block), 400, R"({"error":"core: invalid proof of work"})");
  ExpectJson(t.Post("/submitwork", std::string(kMaxBlockBodyBytes + 1, ' ')), 400,
             R"({"error":"invalid block json: http: request body too large"})");

  EXPECT_EQ(t.Get("/healthz").status, 200);
}

TEST(RpcFrame, ReplyStringsEscapeHtmlCharacters) {
  TestNode t;
  ASSERT_TRUE(t.Start());
  // The address is echoed as given: "<a&b>" percent-encoded in the query.
  ExpectJson(t.Get("/balance?address=%3Ca%26b%3E"), 200,
             R"({"address":"\u003ca\u0026b\u003e","balance":0,"balance_zelk":0,"nonce":0})");
}

TEST(RpcFrame, OversizedHeadersAreRefusedBeforeAnyHandler) {
  TestNode t;
  t.cfg.RPCToken = "tok";
  ASSERT_TRUE(t.Start());
  std::string huge = "X-Big: " + std::string(1'048'576, 'h') + "\r\n";
  auto r = t.Raw("GET /healthz HTTP/1.1\r\nHost: t\r\n" + huge + "\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(t.Get("/healthz").status, 200);
}

}  // namespace
}  // namespace zelk::node::testing
