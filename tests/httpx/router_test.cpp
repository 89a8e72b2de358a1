/*
 * Tests the Router and the Redirect helper on in-memory requests. Named handlers echo their name
 * and the decoded path values, so each body shows which route won and what it captured. Patterns
 * may have a method prefix, {name} wildcards, a {name...} tail, a trailing {$} that anchors the
 * end, and a trailing slash that marks a subtree. The tests cover routing exact paths, 301
 * redirects for unclean paths, precedence between overlapping patterns, 405 with an Allow list,
 * aborts on bad or conflicting patterns, and how Redirect resolves relative targets.
 */
#include <gtest/gtest.h>

#include <string>

#include "httpx/router.h"

namespace zelk::httpx {
namespace {

// A handler that answers with its name and the path values it was given.
Handler Named(std::string name, std::vector<std::string> values = {}) {
  // name and values are captured by copy, so the handler does not depend on the caller's
  // arguments. PathValue returns the decoded segment, so %61%62 gives ab.
  return [name, values](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& v : values) out += " " + v + "=" + r.PathValue(v);
    w.Write(out);
  };
}

ResponseWriter Serve(const Router& router, std::string method, std::string target) {
  Request r(std::move(method), std::move(target));
  ResponseWriter w;
  router(w, r);
  return w;
}

// The RPC: plain paths, any method.
TEST(Router, ExactPathsServeEveryMethod) {
  Router rt;
  // These patterns have no method, so they match every method, and the query string plays no part
  // in matching.
  for (const char* p : {"/status", "/tx", "/healthz", "/chain/contract"}) rt.Handle(p, Named(p));
  for (const char* m : {"GET", "POST", "PUT", "HEAD", "OPTIONS", "DELETE"}) {
    auto w = Serve(rt, m, "/status?x=1");
    EXPECT_EQ(w.status(), 200) << m;
    EXPECT_EQ(w.body(), "/status") << m;
  }
  EXPECT_EQ(Serve(rt, "GET", "/chain/contract?id=abc").body(), "/chain/contract");

  // A route's path with a slash appended, a prefix, and an unknown path are not routed.
  for (const char* t : {"/status/", "/chain", "/chain/", "/chain/contract/x", "/nope", "/"}) {
    auto w = Serve(rt, "GET", t);
    EXPECT_EQ(w.status(), 404) << t;
    EXPECT_EQ(w.body(), "404 page not found\n") << t;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8") << t;
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff") << t;
  }
}

// A path with empty, '.' or '..' segments gets a 301 to its cleaned form before any route lookup.
// The query is carried over unchanged.
TEST(Router, UncleanPathsRedirectToTheirCleanForm) {
  Router rt;
  rt.Handle("/status", Named("status"));
  struct Case {
    const char* target;
    const char* location;
    const char* href;
  } cases[] = {
      {"//status", "/status", "/status"},
      {"/./status", "/status", "/status"},
      {"/x/../status?a=1&b=2", "/status?a=1&b=2", "/status?a=1&amp;b=2"},
      {"/status/.", "/status", "/status"},
      // Redirected even when nothing is routed there.
      {"/nothing//here/", "/nothing/here/", "/nothing/here/"},
  };
  for (const auto& c : cases) {
    auto w = Serve(rt, "GET", c.target);
    EXPECT_EQ(w.status(), 301) << c.target;
    EXPECT_EQ(w.sent_header().Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8") << c.target;
    // The body's link HTML-escapes the target, so & becomes &amp;, while the Location header keeps
    // the raw form.
    EXPECT_EQ(w.body(), "<a href=\"" + std::string(c.href) + "\">Moved Permanently</a>.\n\n\n")
        << c.target;
  }
  // Other methods get the redirect without a body; HEAD keeps the content type.
  auto post = Serve(rt, "POST", "//status");
  EXPECT_EQ(post.status(), 301);
  EXPECT_EQ(post.body(), "");
  EXPECT_FALSE(post.sent_header().Has("Content-Type"));
  auto head = Serve(rt, "HEAD", "//status");
  EXPECT_EQ(head.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");
}

// The explorer's table.
TEST(Router, ExplorerPatterns) {
  Router rt;
  // {$} anchors the root, so this pattern matches only "/" and not every path below it.
  rt.Handle("GET /{$}", Named("overview"));
  rt.Handle("GET /block/{id}", Named("block", {"id"}));
  rt.Handle("GET /tx/{id}", Named("tx", {"id"}));
  rt.Handle("GET /address/{addr}", Named("address", {"addr"}));
  rt.Handle("GET /richlist", Named("richlist"));
  rt.Handle("GET /search", Named("search"));
  rt.Handle("GET /api/stats", Named("stats"));
  rt.Handle("GET /api/blocks", Named("blocks"));
  rt.Handle("GET /api/block/{id}", Named("apiblock", {"id"}));
  rt.Handle("GET /api/tx/{id}", Named("apitx", {"id"}));
  rt.Handle("GET /api/address/{addr}", Named("apiaddress", {"addr"}));
  rt.Handle("GET /api/richlist", Named("apirichlist"));
  rt.Handle("GET /api/supply", Named("supply"));
  rt.Handle("GET /api/supply/max", Named("max"));
  rt.Handle("GET /api/supply/total", Named("total"));
  rt.Handle("GET /api/supply/circulating", Named("circulating"));
  rt.Handle("GET /healthz", Named("healthz"));

  // In the cases below, %2F inside one segment decodes to a slash within a single value. An
  // unescaped slash adds a segment, so /block/a/b matches nothing.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "overview"},
      {"HEAD", "/", 200, "overview"},
      {"GET", "/?q=1", 200, "overview"},
      {"GET", "/block/7", 200, "block id=7"},
      {"GET", "/block/%61%62", 200, "block id=ab"},
      {"GET", "/block/a%2Fb", 200, "block id=a/b"},
      {"GET", "/block/", 404, "404 page not found\n"},
      {"GET", "/block", 404, "404 page not found\n"},
      {"GET", "/block/a/b", 404, "404 page not found\n"},
      {"GET", "/api/block/00", 200, "apiblock id=00"},
      {"GET", "/api/address/Zabc", 200, "apiaddress addr=Zabc"},
      {"GET", "/api/supply", 200, "supply"},
      {"GET", "/api/supply/", 404, "404 page not found\n"},
      {"GET", "/api/supply/max", 200, "max"},
      {"GET", "/api/supply/other", 404, "404 page not found\n"},
      {"GET", "/richlist/", 404, "404 page not found\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"HEAD", "/api/stats", 200, "stats"},
      {"POST", "/api/stats", 405, "Method Not Allowed\n"},
      {"DELETE", "/block/9", 405, "Method Not Allowed\n"},
      {"POST", "/", 405, "Method Not Allowed\n"},
      {"POST", "/nope", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto w = Serve(rt, c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    // A GET pattern also answers HEAD, so a path registered only for GET lists "GET, HEAD". A 405
    // is given only when the path matches under some other method; a path no pattern matches stays
    // 404 for any method.
    if (c.status == 405) {
      EXPECT_EQ(w.sent_header().Get("Allow"), "GET, HEAD") << c.target;
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_FALSE(w.sent_header().Has("Allow")) << c.target;
    }
  }
}

// The market's table, where one path has two methods.
TEST(Router, MarketPatternsAndAllowList) {
  Router rt;
  rt.Handle("GET /{$}", Named("dashboard"));
  rt.Handle("GET /orderbook/{pair}", Named("orderbook", {"pair"}));
  rt.Handle("GET /trades/{pair}", Named("trades", {"pair"}));
  rt.Handle("POST /api/v1/orders", Named("place"));
  rt.Handle("GET /api/v1/orders", Named("open"));

  EXPECT_EQ(Serve(rt, "GET", "/orderbook/zelk-usdt").body(), "orderbook pair=zelk-usdt");
  EXPECT_EQ(Serve(rt, "GET", "/orderbook/zelk%2Fusdt").body(), "orderbook pair=zelk/usdt");
  // The unescaped slash adds a segment, so no pattern with one {pair} segment matches.
  EXPECT_EQ(Serve(rt, "GET", "/orderbook/ZELK/USDT").status(), 404);
  EXPECT_EQ(Serve(rt, "POST", "/api/v1/orders").body(), "place");
  EXPECT_EQ(Serve(rt, "GET", "/api/v1/orders?pair=X").body(), "open");
  EXPECT_EQ(Serve(rt, "HEAD", "/api/v1/orders").body(), "open");
  for (const char* m : {"PUT", "OPTIONS", "DELETE", "PATCH"}) {
    auto w = Serve(rt, m, "/api/v1/orders");
    EXPECT_EQ(w.status(), 405) << m;
    // Allow joins the methods of every pattern on this path, with HEAD added for GET. It reads
    // "GET, HEAD, POST" even though POST was registered first.
    EXPECT_EQ(w.sent_header().Get("Allow"), "GET, HEAD, POST") << m;
    EXPECT_EQ(w.body(), "Method Not Allowed\n");
  }
}

// A literal segment beats a wildcard. A method-specific pattern beats a method-less one for its
// own methods, and HEAD follows GET. A trailing-slash pattern covers its whole subtree. A
// {tail...} wildcard takes the rest of the path, slashes included, and may be empty.
TEST(Router, LiteralsBeatWildcardsAndMethodsBeatNone) {
  Router rt;
  rt.Handle("/a/{x}", Named("wild", {"x"}));
  rt.Handle("/a/b", Named("literal"));
  rt.Handle("GET /m", Named("get"));
  rt.Handle("/m", Named("any"));
  rt.Handle("/files/", Named("files"));
  rt.Handle("/rest/{tail...}", Named("rest", {"tail"}));

  EXPECT_EQ(Serve(rt, "GET", "/a/b").body(), "literal");
  EXPECT_EQ(Serve(rt, "GET", "/a/c").body(), "wild x=c");
  EXPECT_EQ(Serve(rt, "GET", "/m").body(), "get");
  EXPECT_EQ(Serve(rt, "HEAD", "/m").body(), "get");
  EXPECT_EQ(Serve(rt, "POST", "/m").body(), "any");
  EXPECT_EQ(Serve(rt, "GET", "/files/").body(), "files");
  EXPECT_EQ(Serve(rt, "GET", "/files/a/b").body(), "files");
  EXPECT_EQ(Serve(rt, "GET", "/rest/a/b%20c").body(), "rest tail=a/b c");
  EXPECT_EQ(Serve(rt, "GET", "/rest/").body(), "rest tail=");

  // Only the subtree is routed: "/files" is sent to "/files/", keeping the query.
  auto w = Serve(rt, "GET", "/files?x=1");
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.sent_header().Get("Location"), "/files/?x=1");
}

TEST(Router, BadPatternsAbort) {
  // Each registration problem aborts the process with a message, so death tests run each case
  // apart from this process.
  auto with = [](const char* first, const char* second) {
    Router rt;
    rt.Handle(first, Named("a"));
    if (second) rt.Handle(second, Named("b"));
  };
  EXPECT_DEATH(with("/a/{x", nullptr), "bad wildcard segment");
  EXPECT_DEATH(with("/a/{x}/{x}", nullptr), "duplicate wildcard name");
  EXPECT_DEATH(with("/a/{$}/b", nullptr), "not at end");
  EXPECT_DEATH(with("GET a", nullptr), "must begin with /");
  EXPECT_DEATH(with("/a//b", nullptr), "unclean path");
  // Two patterns that differ only in wildcard names conflict, just as identical ones do.
  EXPECT_DEATH(with("GET /a/{x}", "GET /a/{y}"), "conflicts with");
  EXPECT_DEATH(with("/status", "/status"), "conflicts with");
}

// Redirect resolves a relative URL against the request path's directory and removes dot segments.
// It writes non-ASCII bytes as lowercase percent escapes, and leaves absolute and scheme-relative
// URLs as given.
TEST(Redirect, ResolvesRelativeTargetsAndEscapes) {
  struct Case {
    const char* request_path;
    const char* url;
    const char* location;
  } cases[] = {
      {"/a/b", "x", "/a/x"},
      {"/a/b", "../c?q=1", "/c?q=1"},
      {"/search", "/tx/../../x/", "/x/"},
      {"/search", "/tx/\xe2\x80\xa6", "/tx/%e2%80%a6"},
      {"/search", "http://other/x", "http://other/x"},
      {"/search", "//host/x", "//host/x"},
  };
  for (const auto& c : cases) {
    Request r("GET", c.request_path);
    ResponseWriter w;
    Redirect(w, r, c.url, 303);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.sent_header().Get("Location"), c.location) << c.url;
  }
  // The request's own query does not affect the target. The body link escapes & and uses the
  // status text See Other for 303.
  Request r("GET", "/search?q=a%26b");
  ResponseWriter w;
  Redirect(w, r, "/tx/a&b", 303);
  EXPECT_EQ(w.body(), "<a href=\"/tx/a&amp;b\">See Other</a>.\n\n\n");
}

}  // namespace
}  // namespace zelk::httpx
