/*
 * Drives the HTTP server end to end over raw TCP: each test starts a TestServer around the handler
 * from Routes, or wraps that handler in BearerAuth, writes hand-built request bytes through
 * RawConn, and checks status, headers, body and whether the peer closed. Several requests are
 * often sent in one Send and their replies read back in order, so every ReadReply must consume
 * exactly one reply. Routes builds a new Router on each call. Its optional evil_hits counter is
 * the only handler state a test reads back. ServerTimeouts uses ShortTimeouts so that deadlines
 * fire within a few hundred milliseconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "httpx/json_reply.h"
#include "httpx/middleware.h"
#include "httpx/router.h"
#include "test_client.h"

namespace zelk::httpx {
namespace {

using testing::Get;
using testing::RawConn;
using testing::Reply;
using testing::TestServer;

// A router with the kinds of routes the services register.
Router Routes(std::atomic<int>* evil_hits = nullptr) {
  // Returned by value; each handler carries its own captures, so two servers built from separate
  // Routes calls share nothing but the caller's counter.
  Router rt;
  rt.Handle("GET /status", [](ResponseWriter& w, Request&) {
    base::JsonWriter j;
    j.BeginObject().Key("coin").String("Zelk<Mint>").Key("height").Uint(7).EndObject();
    WriteJSON(w, 200, j);
  });
  rt.Handle("GET /orderbook/{pair}", [](ResponseWriter& w, Request& r) {
    // Joins the decoded path value, one decoded query value and the raw target with "|", so a
    // single body shows how the same bytes look in each form.
    w.Write(r.PathValue("pair") + "|" + r.Query("depth") + "|" + r.target());
  });
  // Registered without a method, so any method reaches it; a failed read is written back as
  // "error: " plus its message, which lets tests assert the server's read errors as the body.
  rt.Handle("/echo", [](ResponseWriter& w, Request& r) {
    std::string body;
    auto st = r.ReadAll(body);
    w.Write(st ? body : "error: " + st.error().message());
  });
  // Never reads the request body; the smuggling test relies on this to force the server to deal
  // with unread bytes itself.
  rt.Handle("/ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  // The body is capped at 10 bytes: exactly 10 are echoed, and an 11th makes ReadAll fail, which
  // is reported as a 400 JSON error.
  rt.Handle("/limited", MaxBytes(10, [](ResponseWriter& w, Request& r) {
              std::string body;
              auto st = r.ReadAll(body);
              if (!st) {
                WriteError(w, 400, "invalid json: " + st.error().message());
                return;
              }
              w.Write(body);
            }));
  rt.Handle("/auth", [](ResponseWriter& w, Request& r) { w.Write(r.Header("Authorization")); });
  // Writes only the length, so the megabyte cookie cases compare a short number instead of the
  // whole value.
  rt.Handle("/cookie", [](ResponseWriter& w, Request& r) {
    w.Write(std::to_string(r.Header("Cookie").size()));
  });
  // evil_hits is null unless a test passes a counter; when set, it counts the calls that reach
  // this route.
  rt.Handle("/evil", [evil_hits](ResponseWriter& w, Request&) {
    if (evil_hits) ++*evil_hits;
    w.Write("evil");
  });
  rt.Handle("/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  // Its first piece goes out, then building the next one throws.
  rt.Handle("/throw-streamed", [](ResponseWriter& w, Request&) {
    // Claims a size of 4 but yields only two bytes before throwing, so the reply is already under
    // way when the handler fails.
    struct Throwing final : StreamedBody {
      uint64_t size() const override { return 4; }
      base::Result<Piece> Next() override {
        // sent_ counts calls to Next: the first call returns "ab" and the second throws.
        if (sent_++ == 0) return Piece{nullptr, "ab"};
        throw std::runtime_error("boom");
      }
      int sent_ = 0;
    };
    w.WriteStreamed(std::make_shared<Throwing>());
  });
  return rt;
}

TEST(Server, JsonReplyKeepAliveAndHead) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  RawConn c(s.port());
  ASSERT_TRUE(c.Send(Get("/status")));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  // 17 is the length of "HTTP/1.1 200 OK\r\n", so only the status line is compared.
  EXPECT_EQ(r->head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "{\"coin\":\"Zelk\\u003cMint\\u003e\",\"height\":7}\n");
  EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(r->body.size()));
  // HTTP/1.1 keeps the connection open by default, so neither header is expected on a plain reply.
  EXPECT_FALSE(r->headers.Has("Keep-Alive"));
  EXPECT_FALSE(r->headers.Has("Connection"));

  // HEAD: the GET route's headers, no body; the next reply on the connection starts cleanly.
  ASSERT_TRUE(c.Send(Get("/status", "", "HEAD") + Get("/status")));
  // Tells the reader to ignore Content-Length and expect no body after the head.
  auto h = c.ReadReply(/*head_request=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers.Get("Content-Length"), std::to_string(r->body.size()));
  EXPECT_FALSE(h->headers.Has("Accept-Ranges"));
  auto again = c.ReadReply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, r->body);

  // The body is sent as written, whatever the client accepts or asks a range of.
  ASSERT_TRUE(c.Send(Get("/status", "Accept-Encoding: gzip, br\r\nRange: bytes=0-3\r\n")));
  auto plain = c.ReadReply();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, r->body);
  EXPECT_FALSE(plain->headers.Has("Content-Encoding"));
}

TEST(Server, RoutesOnTheRawTarget) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  RawConn c(s.port());
  // %2F is decoded into the pair value without being taken as a path separator, while target()
  // keeps every escape as sent.
  ASSERT_TRUE(c.Send(Get("/orderbook/zelk%2Fusdt?depth=5&x=%41")));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "zelk/usdt|5|/orderbook/zelk%2Fusdt?depth=5&x=%41");

  // A literal slash makes a second segment after /orderbook/, which {pair} does not match, so the
  // result is 404.
  ASSERT_TRUE(c.Send(Get("/orderbook/ZELK/USDT")));
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");

  // Only GET is registered on this route; the Allow header also lists HEAD, which is answered
  // through the GET route.
  ASSERT_TRUE(c.Send(Get("/orderbook/x", "", "POST")));
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(r->body, "Method Not Allowed\n");

  // A path containing // or .. is answered with a 301 to its cleaned form, and the query string is
  // kept.
  ASSERT_TRUE(c.Send(Get("//status/../status?a=b")));
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers.Get("Location"), "/status?a=b");
}

TEST(Server, HeaderValuesArriveAsSent) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  RawConn c(s.port());
  // Percent signs in a header are not URL escapes; surrounding blanks are not part of it.
  ASSERT_TRUE(c.Send(Get("/auth", "Authorization: \t Bearer%20a%41b  \r\n")));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Bearer%20a%41b");

  TestServer gated(BearerAuth("tok%41", {"/healthz"}, Routes()));
  ASSERT_TRUE(gated.ok());
  RawConn g(gated.port());
  ASSERT_TRUE(g.Send(Get("/auth", "Authorization: Bearer tok%41\r\n")));
  r = g.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // With %20 in place of the space, the value does not match "Bearer tok%41", so the request gets
  // 401 and the JSON error body.
  ASSERT_TRUE(g.Send(Get("/auth", "Authorization: Bearer%20tok%41\r\n")));
  r = g.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->headers.Get("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(r->body, "{\"error\":\"unauthorized\"}\n");
}

TEST(Server, BodyLimitAppliesWhileReading) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  {
    RawConn c(s.port());
    // Exactly at the 10-byte cap, so it is read, and the connection stays open.
    ASSERT_TRUE(c.Send(Get("/limited", "Content-Length: 10\r\n", "POST") + "0123456789"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789");
    EXPECT_FALSE(r->headers.Has("Connection"));
  }
  {
    // 2 MiB announced and sent: refused after 11 bytes, the connection closes after the reply.
    RawConn c(s.port());
    // 2 << 20 bytes is 2 MiB, far above the cap.
    std::string big(2 << 20, 'x');
    ASSERT_TRUE(c.Send(Get("/limited", "Content-Length: " + std::to_string(big.size()) + "\r\n",
                           "POST")));
    // The server stops reading after the cap, so sending 2 MiB could block once the socket buffers
    // fill; sending from a second thread keeps this thread free to read the 400.
    std::thread sender([&] { c.Send(big); });
    auto r = c.ReadReply();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":\"invalid json: http: request body too large\"}\n");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST(Server, UnreadBodyIsNeverTakenForTheNextRequest) {
  std::atomic<int> evil{0};
  TestServer s(Routes(&evil));
  ASSERT_TRUE(s.ok());
  // A complete request hidden as the body of /ignore; if the server parsed the unread bytes as the
  // next request, evil would reach 1.
  std::string smuggled = Get("/evil");
  RawConn c(s.port());
  ASSERT_TRUE(c.Send(Get("/ignore", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n",
                         "POST") +
                     smuggled));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  // Because the body went unread, the connection must close rather than go on parsing.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(evil.load(), 0);

  // Read bodies keep the connection: fixed length, chunked, and a POST without any body.
  RawConn k(s.port());
  // Three pipelined POSTs: a fixed length, a chunked body with a chunk extension and a trailer
  // field (5 + 6 bytes make "hello world"), and one with no length, whose body is empty.
  ASSERT_TRUE(k.Send(Get("/echo", "Content-Length: 5\r\n", "POST") + "hello" +
                     Get("/echo", "Transfer-Encoding: chunked\r\n", "POST") +
                     "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n" +
                     Get("/echo", "", "POST")));
  for (const char* want : {"hello", "hello world", ""}) {
    auto e = k.ReadReply(false, 2000);
    ASSERT_TRUE(e) << want;
    EXPECT_EQ(e->body, want);
    EXPECT_FALSE(e->headers.Has("Connection")) << want;
  }
}

TEST(Server, BrokenChunkedBodiesFailTheRead) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  struct Case {
    const char* chunks;
    const char* error;
  } cases[] = {
      {"zz\r\nhello\r\n0\r\n\r\n", "error: invalid byte in chunk length"},
      {"5\r\nhelloXX0\r\n\r\n", "error: malformed chunked encoding"},
      {"11111111111111111\r\n", "error: invalid byte in chunk length"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(Get("/echo", "Transfer-Encoding: chunked\r\n", "POST") + c.chunks));
    auto r = conn.ReadReply();
    ASSERT_TRUE(r) << c.chunks;
    EXPECT_EQ(r->body, c.error);
    // After a chunked body fails partway through, the connection closes.
    EXPECT_EQ(r->headers.Get("Connection"), "close");
  }
}

TEST(Server, MalformedRequestsAreRefused) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  // In the control-byte case the literal is split after \x01 so that b is not read as another hex
  // digit of the escape.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nNoColonHere\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"GET status HTTP/1.1\r\n\r\n", 400},
      {"GET /status HTTP/2.0\r\n\r\n", 400},
      {Get("/echo", "Content-Length: abc\r\n", "POST"), 400},
      {Get("/echo", "Content-Length: -1\r\n", "POST"), 400},
      {Get("/echo", "Content-Length: 3\r\nContent-Length: 4\r\n", "POST"), 400},
      {Get("/echo", "Transfer-Encoding: gzip\r\n", "POST"), 501},
      {"FOO /status HTTP/1.1\r\n\r\n", 400},
      {"GET /status HTTP/1.1\n\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadReply();
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 40);
    // Refusals carry a plain "<code> <reason>" body built from StatusText.
    EXPECT_EQ(r->body, std::to_string(c.status) + " " + std::string(StatusText(c.status)));
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
}

TEST(Server, HeaderSizeLimit) {
  // The limit counts the request line, the fields and the blank line.
  ServerOptions small;
  small.max_header_bytes = 4096;
  TestServer s(Routes(), small);
  ASSERT_TRUE(s.ok());
  // Builds a head of exactly size bytes: the filler subtracts the four bytes of the closing
  // "\r\n\r\n", and the ASSERT_EQ below checks the total.
  auto head_of = [](size_t size) {
    std::string start = Get("/status", "X-Fill: ");
    start.resize(start.size() - 2);  // drop the blank line, added back below
    return start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
  };
  // 4096 is the limit itself and is accepted; 4097 is the first size refused with 431.
  for (size_t size : {4095u, 4096u, 4097u, 9000u}) {
    RawConn c(s.port());
    std::string head = head_of(size);
    ASSERT_EQ(head.size(), size);
    ASSERT_TRUE(c.Send(head));
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->status, size <= 4096 ? 200 : 431) << size;
  }

  // The default limit is 1 MiB.
  TestServer d(Routes());
  ASSERT_TRUE(d.ok());
  // 99 fields besides Host, within the field count.
  auto lines = [](size_t width) {
    std::string h;
    // Each line is "X-F" + four digits + ": " + width + CRLF, that is width + 11 bytes; 1000 + i
    // keeps the names four digits wide. 99 × 10,511 = 1,040,589 stays under 1,048,576, while 99 ×
    // 10,611 = 1,050,489 goes over.
    for (size_t i = 0; i < 99; ++i) h += "X-F" + std::to_string(1000 + i) + ": " + std::string(width, 'f') + "\r\n";
    return h;
  };
  {
    RawConn c(d.port());  // 99 lines of 10,511 bytes: just under
    ASSERT_TRUE(c.Send(Get("/status", lines(10500))));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawConn c(d.port());  // 99 lines of 10,611 bytes: just over
    // The server can answer 431 before the whole head has arrived, so the send runs on its own
    // thread while this one reads.
    std::thread sender([&] { c.Send(Get("/status", lines(10600))); });
    auto r = c.ReadReply();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST(Server, HeaderFieldCount) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  auto fields = [](size_t n, std::string_view each) {
    std::string h;
    for (size_t i = 0; i < n; ++i) h += each;
    return h;
  };
  // The limit counts Host, so 99 added fields plus Host make exactly 100, which is accepted.
  const std::string refused = "431 Request Header Fields Too Large: more than 100 header fields";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"100 fields, Host included", Get("/status", fields(99, "X-A: 1\r\n")), 200},
      {"101 fields", Get("/status", fields(100, "X-A: 1\r\n")), 431},
      // 1 MiB of empty fields: refused as soon as the count is passed, not when the head ends.
      {"262,000 tiny fields", Get("/status", fields(262'000, "a:\r\n")), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    std::thread sender([&] { conn.Send(c.request); });
    // Up to 30 s for the reply, because the tiny-fields case pushes about a megabyte through the
    // socket.
    auto r = conn.ReadReply(false, 30'000);
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r->body, refused);
      EXPECT_EQ(r->headers.Get("Connection"), "close");
    }
  }
}

TEST(Server, NoLineLimitBelowTheHeadLimit) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  // A single field filling the head to the byte, and one byte more.
  const std::string prefix = "GET /cookie HTTP/1.1\r\nCookie: ";
  // Gives a head of exactly size bytes, so the accepted cookie length is 1,048,576 minus the
  // prefix and the four closing bytes.
  auto one_field = [&](size_t size) {
    return prefix + std::string(size - prefix.size() - 4, 'c') + "\r\n\r\n";
  };
  // 8200 bytes is more than 8 KiB in a query, and it is still routed and echoed in full.
  const std::string long_query(8200, '7');
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {Get("/cookie", "Cookie: " + std::string(10752, 'c') + "\r\n"), 200, "10752"},
      {Get("/orderbook/x?depth=" + long_query), 200,
       "x|" + long_query + "|/orderbook/x?depth=" + long_query},
      {one_field(1 << 20), 200, std::to_string((1 << 20) - prefix.size() - 4)},
      {one_field((1 << 20) + 1), 431, "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    std::thread sender([&] { conn.Send(c.request); });
    auto r = conn.ReadReply();
    sender.join();
    ASSERT_TRUE(r) << c.request.size();
    EXPECT_EQ(r->status, c.status) << c.request.size();
    EXPECT_EQ(r->body, c.body) << c.request.size();
  }
}

TEST(Server, HandlerExceptionDropsOnlyThatConnection) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  for (const char* target : {"/throw", "/throw-streamed"}) {
    SCOPED_TRACE(target);
    RawConn c(s.port());
    ASSERT_TRUE(c.Send(Get(target)));
    // Neither route produces a complete reply: /throw writes nothing, and /throw-streamed stops
    // after 2 of its 4 announced bytes. A fresh connection afterwards shows the server still
    // accepts and answers.
    EXPECT_FALSE(c.ReadReply(false, 2000));
    RawConn next(s.port());
    ASSERT_TRUE(next.Send(Get("/status")));
    auto r = next.ReadReply(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(Server, Http10ClosesUnlessKeptAlive) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  RawConn c(s.port());
  // An HTTP/1.0 request without keep-alive gets Connection: close and is closed after the reply.
  ASSERT_TRUE(c.Send("GET /status HTTP/1.0\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());

  RawConn k(s.port());
  ASSERT_TRUE(k.Send("GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = k.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
  // A later HTTP/1.1 request that asks for close ends the kept-alive connection.
  ASSERT_TRUE(k.Send(Get("/status", "Connection: close\r\n")));
  r = k.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(k.ClosedByPeer());
}

}  // namespace
}  // namespace zelk::httpx

namespace zelk::httpx {
namespace {

using testing::Get;
using testing::RawConn;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The header deadline and the idle timeout are 200 ms, and the read deadline is 400 ms, so the
// timing bounds below are set against these values.
ServerOptions ShortTimeouts() {
  ServerOptions o;
  o.read_header_timeout = std::chrono::milliseconds(200);
  o.read_timeout = std::chrono::milliseconds(400);
  o.idle_timeout = std::chrono::milliseconds(200);
  return o;
}

TEST(ServerTimeouts, HeaderDeadlineCoversTheWholeHead) {
  TestServer s(Routes(), ShortTimeouts());
  ASSERT_TRUE(s.ok());
  // A byte every 40 ms never lets a single read time out; the deadline still ends it.
  RawConn c(s.port());
  auto start = Clock::now();
  std::string head = Get("/status", "X-Slow: " + std::string(40, 's') + "\r\n");
  bool closed = false;
  // Each ClosedByPeer(40) also serves as the 40 ms pause between bytes; the 3000 ms check ends the
  // loop if the server never cuts it.
  for (char ch : head) {
    if (!c.Send(std::string_view(&ch, 1))) break;
    if (c.ClosedByPeer(40)) {
      closed = true;
      break;
    }
    if (MillisSince(start) > 3000) break;
  }
  // If the close came after the last byte was sent, it is detected here, either directly or
  // through a failed or absent reply.
  if (!closed) closed = c.ClosedByPeer(0) || !c.ReadReply(false, 2000) || c.ClosedByPeer(2000);
  EXPECT_TRUE(closed);
  EXPECT_GE(MillisSince(start), 150);
  EXPECT_LT(MillisSince(start), 2500);
}

TEST(ServerTimeouts, IdleConnectionsClose) {
  TestServer s(Routes(), ShortTimeouts());
  ASSERT_TRUE(s.ok());
  RawConn c(s.port());
  ASSERT_TRUE(c.Send(Get("/status")));
  ASSERT_TRUE(c.ReadReply());
  auto start = Clock::now();
  EXPECT_TRUE(c.ClosedByPeer(3000));
  // The close must not come before 150 ms, just under the 200 ms idle timeout.
  EXPECT_GE(MillisSince(start), 150);
}

TEST(ServerTimeouts, BodyReadStopsAtTheRequestDeadline) {
  TestServer s(Routes(), ShortTimeouts());
  ASSERT_TRUE(s.ok());
  RawConn c(s.port());
  auto start = Clock::now();
  // Announces 10 bytes but sends 3, so ReadAll waits until the 400 ms read deadline and then
  // returns the timeout error.
  ASSERT_TRUE(c.Send(Get("/echo", "Content-Length: 10\r\n", "POST") + "abc"));
  auto r = c.ReadReply(false, 3000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "error: i/o timeout");
  EXPECT_GE(MillisSince(start), 350);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
}

TEST(Server, ContinueIsSentBeforeTheBodyIsRead) {
  TestServer s(Routes());
  ASSERT_TRUE(s.ok());
  RawConn c(s.port());
  ASSERT_TRUE(c.Send(Get("/echo", "Content-Length: 5\r\nExpect: 100-continue\r\n", "POST")));
  // interim=true accepts the 100 reply, which must arrive before any body byte is sent.
  auto interim = c.ReadReply(false, 2000, /*interim=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(Server, ShutdownEndsServingAndOpenConnections) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  uint16_t port = l->port();
  auto server = NewServer(Routes());
  base::Status served;
  // Serve runs on its own thread and stores its result in served, which is read only after join.
  std::thread t([&] { served = server->Serve(std::move(*l)); });

  RawConn idle(port);
  ASSERT_TRUE(idle.Send(Get("/status")));
  ASSERT_TRUE(idle.ReadReply());
  RawConn half(port);
  // Half a head that never completes, to check that Shutdown also ends connections still reading a
  // request.
  ASSERT_TRUE(half.Send("GET /status HTTP/1.1\r\n"));

  auto start = Clock::now();
  server->Shutdown();
  EXPECT_LT(MillisSince(start), 1000);
  t.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), kServerClosed);
  EXPECT_TRUE(idle.ClosedByPeer(1000));
  // Either outcome shows that the unfinished request was never answered.
  EXPECT_TRUE(half.ClosedByPeer(1000) || !half.ReadReply(false, 1000));
  RawConn late(port);
  EXPECT_FALSE(late.connected());
  // After Shutdown, even a new call to Serve fails at once.
  EXPECT_FALSE(server->Serve(Listener()));  // once shut down, stays down
}

TEST(Listen, AddressesAndErrors) {
  // Port 0 asks the system for a free port, and port() reports the one that was bound.
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_NE(l->port(), 0);
  EXPECT_EQ(l->addr(), "127.0.0.1:" + std::to_string(l->port()));

  // Binding the same port again must fail, with the error text checked word for word.
  auto busy = Listen("127.0.0.1:" + std::to_string(l->port()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "listen tcp 127.0.0.1:" + std::to_string(l->port()) +
                                        ": bind: address already in use");
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:http", "listen tcp: address http: invalid port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = Listen(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zelk::httpx
