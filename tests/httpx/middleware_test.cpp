/*
 * Tests the HTTP middleware on in-memory requests and writers, with no socket. BearerAuth gates a
 * router on an exact Authorization header, except for listed paths. MaxBytes caps how much of a
 * request body a handler can read. WriteJSON and WriteError send JSON replies. RpcFrame builds the
 * gate-over-router arrangement each auth test checks, and Reader shows both the bytes read and any
 * read error in the body.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "httpx/json_reply.h"
#include "httpx/middleware.h"
#include "httpx/router.h"

namespace zelk::httpx {
namespace {

// A null authorization sends no header at all, which is not the same as an empty value; the tests
// check both.
ResponseWriter Call(const Handler& h, std::string target, const char* authorization,
                    std::string method = "GET") {
  Headers hd;
  if (authorization) hd.Add("Authorization", authorization);
  Request r(std::move(method), std::move(target), std::move(hd));
  ResponseWriter w;
  h(w, r);
  return w;
}

// The RPC's frame: exact-path router behind the gate.
Handler RpcFrame(const std::string& token) {
  Router rt;
  rt.Handle("/status", [](ResponseWriter& w, Request&) { w.Write("status"); });
  rt.Handle("/healthz", [](ResponseWriter& w, Request&) { w.Write("healthy"); });
  return BearerAuth(token, {"/healthz"}, rt);
}

// A refused request gets a JSON-shaped error body but a text/plain content type, along with a
// Bearer challenge and nosniff.
void ExpectUnauthorized(const ResponseWriter& w, const std::string& what) {
  EXPECT_EQ(w.status(), 401) << what;
  EXPECT_EQ(w.body(), "{\"error\":\"unauthorized\"}\n") << what;
  EXPECT_EQ(w.sent_header().Get("WWW-Authenticate"), "Bearer") << what;
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff") << what;
}

TEST(BearerAuth, OnlyTheExactHeaderPasses) {
  Handler h = RpcFrame("s3cret");
  EXPECT_EQ(Call(h, "/status", "Bearer s3cret").body(), "status");
  EXPECT_EQ(Call(h, "/status", "Bearer s3cret", "POST").body(), "status");
  // Lowercase scheme, a doubled space, a missing scheme, a shortened or extended token, a bare
  // scheme and another scheme all fail. Only the whole header value, matched exactly, is accepted.
  for (const char* bad : {"bearer s3cret", "Bearer  s3cret", "s3cret", "Bearer s3cre",
                          "Bearer s3cretX", "Bearer", "Bearer ", "Basic s3cret", ""}) {
    ExpectUnauthorized(Call(h, "/status", bad), bad);
  }
  ExpectUnauthorized(Call(h, "/status", nullptr), "no header");
}

// Header names match regardless of case, and only the first Authorization value is checked. A
// wrong token added first refuses the request even though a correct one follows.
TEST(BearerAuth, FirstHeaderValueCounts) {
  Handler h = RpcFrame("s3cret");
  Headers hd;
  hd.Add("authorization", "Bearer wrong");
  hd.Add("Authorization", "Bearer s3cret");
  Request r("GET", "/status", hd);
  ResponseWriter w;
  h(w, r);
  ExpectUnauthorized(w, "second header");
}

TEST(BearerAuth, ExemptPathAndUnknownPaths) {
  Handler gated = RpcFrame("s3cret");
  EXPECT_EQ(Call(gated, "/healthz", nullptr).body(), "healthy");
  EXPECT_EQ(Call(gated, "/health%7A", nullptr).body(), "healthy");  // the decoded path counts
  // The exemption covers the exact path only, so an added slash is gated like any other path.
  ExpectUnauthorized(Call(gated, "/healthz/", nullptr), "slash appended");
  // The gate runs before routing. Without a token an unknown path gets 401, and only with the
  // right token does it reach the router's 404.
  ExpectUnauthorized(Call(gated, "/unknown", nullptr), "unknown path");
  EXPECT_EQ(Call(gated, "/unknown", "Bearer s3cret").status(), 404);

  // Without a token nothing is checked.
  Handler open = RpcFrame("");
  EXPECT_EQ(Call(open, "/status", nullptr).body(), "status");
  EXPECT_EQ(Call(open, "/status", "Bearer whatever").body(), "status");
  auto w = Call(open, "/unknown", nullptr);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

// Reads the whole body and reports what came out.
Handler Reader() {
  // The body shows the byte count read before any error. For example, a limit of 10 on an 11-byte
  // body gives "10 http: request body too large".
  return [](ResponseWriter& w, Request& r) {
    std::string got;
    auto st = r.ReadAll(got);
    w.Write(std::to_string(got.size()) + " " + (st ? std::string("ok") : st.error().message()));
  };
}

TEST(MaxBytes, FailsOnlyBeyondTheLimit) {
  struct Case {
    uint64_t limit;
    size_t body;
    const char* want;
  } cases[] = {
      {10, 0, "0 ok"},
      {10, 9, "9 ok"},
      {10, 10, "10 ok"},
      {10, 11, "10 http: request body too large"},
      {10, 100000, "10 http: request body too large"},
      {0, 0, "0 ok"},
      {0, 1, "0 http: request body too large"},
  };
  // Reading exactly limit bytes succeeds. The error appears only when there is a byte beyond the
  // limit, and the first limit bytes are still delivered.
  for (const auto& c : cases) {
    Handler h = MaxBytes(c.limit, Reader());
    Request r("POST", "/tx", {}, std::make_unique<StringBody>(std::string(c.body, 'x')));
    ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.body(), c.want) << c.limit << " " << c.body;
  }
}

TEST(MaxBytes, NestedLimitsTheSmallerWins) {
  // The inner limit of 5 applies inside the outer 100, so the smaller limit wins whichever wraps
  // which.
  Handler h = MaxBytes(100, MaxBytes(5, Reader()));
  Request r("POST", "/", {}, std::make_unique<StringBody>(std::string(50, 'x')));
  ResponseWriter w;
  h(w, r);
  EXPECT_EQ(w.body(), "5 http: request body too large");

  Request r2("POST", "/", {}, std::make_unique<StringBody>(std::string(50, 'x')));
  // A limit above the body size lets all 50 bytes through. The next read returns 0 at the end of
  // the body, not an error.
  r2.LimitBody(100);
  char buf[64];
  auto n = r2.Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 50u);
  EXPECT_EQ(*r2.Read(buf, sizeof buf), 0u);
}

TEST(JsonReply, CompactValueAndNewline) {
  ResponseWriter w;
  base::JsonWriter j;
  j.BeginObject().Key("height").Uint(0).Key("status").String("ok").EndObject();
  WriteJSON(w, 200, j);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  // The compact encoding is followed by one newline.
  EXPECT_EQ(w.body(), "{\"height\":0,\"status\":\"ok\"}\n");

  ResponseWriter e;
  WriteError(e, 400, "bad <input> & more");
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(e.body(), "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\"}\n");

  // A value that cannot be encoded: the status goes out, the body stays empty.
  ResponseWriter f;
  base::JsonWriter bad;
  // NaN is used because it has no JSON number form.
  bad.BeginArray().Double(std::nan("")).EndArray();
  WriteJSON(f, 200, bad);
  EXPECT_EQ(f.status(), 200);
  EXPECT_EQ(f.body(), "");
}

}  // namespace
}  // namespace zelk::httpx
