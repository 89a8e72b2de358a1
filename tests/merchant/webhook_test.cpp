#include "merchant/webhook.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/hex.h"
#include "merchant/receiver.h"

namespace zelk::merchant {
namespace {

using testing::Receiver;

Invoice PaidInvoice(std::string order_ref) {
  Invoice inv;
  inv.ID = "inv_0123456789abcdef01234567";
  inv.Amount = 1500;
  inv.OrderRef = std::move(order_ref);
  inv.PaidAt = 1'700'000'000'123;
  inv.PayerAddress = "WWwBRf2XteMqgMh6MMfQmWhzBJbDiQdi3c";
  inv.TxID = "00ff";
  // Members that the event leaves out.
  inv.MerchantID = "mer_x";
  inv.Memo = "not sent";
  inv.Status = InvoiceStatus::kPaid;
  return inv;
}

// Allows only the listed loopback ports and records every address it is asked about.
struct TestGuard {
  std::vector<uint16_t> allowed_ports;
  std::mutex mu;
  std::vector<std::string> seen;

  DialGuard Fn() {
    return [this](std::string_view address) -> base::Status {
      std::lock_guard lock(mu);
      seen.emplace_back(address);
      for (uint16_t p : allowed_ports) {
        if (address == "127.0.0.1:" + std::to_string(p)) return {};
      }
      return base::Fail("test: refused " + std::string(address));
    };
  }
};

TEST(WebhookBodyTest, ExactBytesAndSignature) {
  // Written out by hand: members in byte order, no white space, "<", "&", ">" escaped.
  const std::string expected =
      R"({"invoice":{"amount":1500,"id":"inv_0123456789abcdef01234567",)"
      R"("orderRef":"A\u003cB\u0026C\u003e","paidAt":1700000000123,)"
      R"("payerAddress":"WWwBRf2XteMqgMh6MMfQmWhzBJbDiQdi3c","txid":"00ff"},)"
      R"("type":"invoice.paid"})";
  const std::string body = WebhookBody(PaidInvoice("A<B&C>"));
  EXPECT_EQ(body, expected);
  // python3: hmac.new(b"whsec-test", body, hashlib.sha256).hexdigest()
  EXPECT_EQ(WebhookSignature("whsec-test", body),
            "sha256=481dfa5cea1d7e286de87b6e2e96deac3248cb820e1a7e5796f454c51b0861ad");
}

TEST(WebhookBodyTest, EmptyOrderRefAndStringEscapes) {
  EXPECT_EQ(WebhookBody(PaidInvoice("")),
            R"({"invoice":{"amount":1500,"id":"inv_0123456789abcdef01234567","orderRef":"",)"
            R"("paidAt":1700000000123,"payerAddress":"WWwBRf2XteMqgMh6MMfQmWhzBJbDiQdi3c",)"
            R"("txid":"00ff"},"type":"invoice.paid"})");
  const std::string odd = std::string("q\"\\\b\t\n\f\r\x01\x1f") + "\xe2\x80\xa8" + "\xff" + "é";
  const std::string body = WebhookBody(PaidInvoice(odd));
  EXPECT_NE(body.find(R"("orderRef":"q\"\\\b\t\n\f\r\u0001\u001f\u2028\ufffdé")"),
            std::string::npos)
      << body;
}

TEST(ValidateWebhookURLTest, Table) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::string kInvalid = "merchant: invalid webhook URL";
  const std::string kScheme = "merchant: webhook URL must be http or https";
  const std::vector<Case> cases = {
      {"", ""},
      {"   \t", ""},
      {"https://example.com/hook", ""},
      {"HTTPS://example.com/hook", ""},
      {"http://shop.example:8080/paid?x=1", ""},
      {"http://127.0.0.1/hook", ""},  // addresses are judged when sending
      {"http://[::1]:9000/", ""},
      {" https://example.com/hook", kInvalid},
      {"https://example.com ", kInvalid},       // a space in the host
      {"https://example.com/hook ", ""},        // a space in the path is taken as it is
      {"https://example.com/hook\n", kInvalid},
      {"/hook", kInvalid},
      {"example.com/hook", kInvalid},
      {"http://", kInvalid},
      {"http:///hook", kInvalid},
      {"http://?x=1", kInvalid},
      {"http://user@/hook", kInvalid},
      {"http:/example.com", kInvalid},
      {"http:example.com", kInvalid},
      {"file:///etc/passwd", kInvalid},
      {"mailto:shop@example.com", kInvalid},
      {std::string("http://example.com\0/x", 21), kInvalid},
      {"ftp://example.com/x", kScheme},
      {"//example.com/x", kScheme},  // parses, with a host and no scheme
      {"http+unix://example.com/", kScheme},
      {"gopher://example.com/", kScheme},
      {"zelk://example.com/", kScheme},
  };
  for (const Case& c : cases) {
    auto st = validateWebhookURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.error) << c.url;
    }
  }
}

// The URL parser's own rules, as Go's net/url.Parse applies them.
TEST(ValidateWebhookURLTest, ParserEdges) {
  const std::vector<std::string> accepted = {
      "http://example.com:99999/",  // the port is digits; its range is not checked
      "http://example.com:/",       // an empty port
      "http://user@:80/",           // the host ":80" is not empty
      "http://a@b@example.com/",    // user information runs to the last "@"
      "http://us%20er:p%40ss@example.com/",
      "http://[fe80::1%25en0]:8080/",
      "http://[fe80::1%25en%200]/",  // an escaped space in a zone
      "http://a%25b.example/",       // "%25" is the one ASCII escape a host may hold
      "http://caf\xc3\xa9.example/",
      "http://caf%C3%A9.example/",
      "http://ex_am~ple!$&'()*+,;=.com/",
      "http://example.com/a b\\c\xff",  // the path only needs valid escapes
      "http://example.com/?q=%zz",       // the query is not checked
      "http://example.com?x",
      "http://example.com#frag",
      "http://example.com/#a\x01",  // control bytes are looked for before the fragment only
  };
  for (const std::string& url : accepted) {
    auto st = validateWebhookURL(url);
    EXPECT_TRUE(st) << url << ": " << st.error().message();
  }
  const std::vector<std::string> refused = {
      "http://%41.com/",          // an escape of an ASCII byte in the host
      "http://example.com%/",     // a cut escape
      "http://example.com%2/",
      "http://example.com/%zz",   // a bad escape in the path
      "http://example.com/%",
      "http://example.com/#%zz",  // and in the fragment
      "http://example.com\\@evil.com/",  // a backslash in the user information
      "http://us er@example.com/",
      "http://%zz@example.com/",
      "http://\xc3\xa9@example.com/",  // non-ASCII user information
      "http://ex\\ample.com/",
      "http://ex{ample}.com/",
      "http://ex|ample.com/",
      "http://example.com:8o/",
      "http://example.com:-1/",
      "http://[::1/",
      "http://[::1]x/",
      "http://[::1]:8o/",
      "http://[fe80::1%25en%2F0]/",  // an escape in a zone must stand for a host character
      "http://[fe80::1%25en%C3%A9]/",
      "http://example.com/\x7f",
      "http://exam\tple.com/",
      ":example.com",           // a colon before any scheme letter
      "1http://example.com/",   // no scheme, and a colon in the first path segment
      "*",
  };
  for (const std::string& url : refused) {
    auto st = validateWebhookURL(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().message(), "merchant: invalid webhook URL") << url;
  }
}

TEST(DialGuardTest, RefusedAndAllowedTargets) {
  const std::vector<std::string> refused = {
      "127.0.0.1:80",
      "127.255.255.254:1",
      "[::1]:443",
      "10.0.0.1:80",
      "10.1.2.3:443",
      "172.16.0.1:80",
      "172.31.255.255:80",
      "192.168.0.1:80",
      "[fc00::1]:80",
      "[fdff::1]:80",
      "0.0.0.0:80",
      "[::]:80",
      "169.254.1.1:80",
      "169.254.169.254:80",
      "[fe80::1]:80",
      "[febf::1]:80",
      "224.0.0.1:80",
      "224.0.0.255:80",
      "239.1.2.3:80",
      "[ff02::1]:80",
      "[ff0e::1]:80",
      "[::ffff:127.0.0.1]:80",
      "[::ffff:10.1.2.3]:80",
      "[::ffff:0.0.0.0]:80",
      "[::ffff:169.254.1.1]:80",
      "example.com:80",
      "01.2.3.4:80",
  };
  for (const std::string& a : refused) {
    auto st = CheckDialTarget(a);
    ASSERT_FALSE(st) << a;
    EXPECT_EQ(st.error().message(), "merchant: blocked webhook target " + a);
  }
  const std::vector<std::string> allowed = {
      "8.8.8.8:53",        "100.64.0.1:80", "0.1.2.3:80",          "255.255.255.255:80",
      "172.15.255.255:80", "172.32.0.1:80", "192.169.0.1:80",      "169.255.0.1:80",
      "[2001:db8::1]:443", "[fec0::1]:80",  "[::ffff:8.8.8.8]:80", "[2606:4700::1111]:443",
  };
  for (const std::string& a : allowed) {
    auto st = CheckDialTarget(a);
    EXPECT_TRUE(st) << a << ": " << st.error().message();
  }
  struct Malformed {
    std::string address, error;
  };
  const std::vector<Malformed> malformed = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:[80", "address [::1]:[80: unexpected '[' in address"},
  };
  for (const Malformed& m : malformed) {
    auto st = CheckDialTarget(m.address);
    ASSERT_FALSE(st) << m.address;
    EXPECT_EQ(st.error().message(), m.error);
  }
  auto nul = CheckDialTarget(std::string("8.8.8.8\0x:80", 12));
  EXPECT_FALSE(nul);
}

TEST(SendWebhookTest, DeliversSignedBodyToReceiver) {
  Receiver rx;
  TestGuard guard{{rx.port()}};
  const std::string body = WebhookBody(PaidInvoice("order-7"));
  sendWebhook(rx.URL("/hooks/zelk?x=1"), body, WebhookSignature("s3cret", body), guard.Fn());
  auto got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/hooks/zelk?x=1");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].headers["x-zelk-signature"], "sha256=" + testing::Hmac("s3cret", got[0].body));
  EXPECT_EQ(guard.seen, std::vector<std::string>{"127.0.0.1:" + std::to_string(rx.port())});

  // Unsigned without a signature; a 500 reply gets no second attempt.
  rx.SetReply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops");
  sendWebhook(rx.URL(), body, "", guard.Fn());
  got = rx.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].headers.contains("x-zelk-signature"));
  EXPECT_EQ(got[1].body, body);
  EXPECT_EQ(rx.Connections(), 2u);
}

TEST(SendWebhookTest, ProductionGuardRefusesLoopbackTargets) {
  Receiver rx;
  const std::string body = WebhookBody(PaidInvoice(""));
  const std::string port = std::to_string(rx.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
                                 "http://[::ffff:127.0.0.1]:" + port + "/"}) {
    sendWebhook(url, body, "", DialGuard(CheckDialTarget));
  }
  // A permitted request afterwards is the first and only connection the receiver accepted:
  // none of the refused attempts reached it.
  TestGuard guard{{rx.port()}};
  sendWebhook(rx.URL("/sentinel"), body, "", guard.Fn());
  auto got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/sentinel");
  EXPECT_EQ(rx.Connections(), 1u);
}

TEST(SendWebhookTest, RedirectsFollowTheirMethodRulesThroughTheGuard) {
  struct Case {
    int code;
    std::string method;
    bool body;
  };
  const std::vector<Case> cases = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  const std::string body = WebhookBody(PaidInvoice("r"));
  const std::string sig = WebhookSignature("k", body);
  for (const Case& c : cases) {
    Receiver target;
    Receiver first("HTTP/1.1 " + std::to_string(c.code) + " Moved\r\nLocation: " +
                   target.URL("/next") + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
    TestGuard guard{{first.port(), target.port()}};
    sendWebhook(first.URL("/start"), body, sig, guard.Fn());
    auto got = target.WaitFor(1);
    ASSERT_EQ(got.size(), 1u) << c.code;
    EXPECT_EQ(got[0].method, c.method) << c.code;
    EXPECT_EQ(got[0].target, "/next");
    EXPECT_EQ(got[0].body, c.body ? body : "") << c.code;
    EXPECT_EQ(got[0].headers["x-zelk-signature"], sig) << c.code;
    EXPECT_EQ(guard.seen.size(), 2u);
  }
}

TEST(SendWebhookTest, RedirectToARefusedAddressIsNotFollowed) {
  Receiver inner;
  Receiver outer("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + inner.URL("/admin") +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  TestGuard guard{{outer.port()}};  // the inner server stands for a private address
  sendWebhook(outer.URL(), WebhookBody(PaidInvoice("")), "", guard.Fn());
  ASSERT_EQ(outer.WaitFor(1).size(), 1u);
  const std::string inner_addr = "127.0.0.1:" + std::to_string(inner.port());
  {
    std::lock_guard lock(guard.mu);
    EXPECT_NE(std::find(guard.seen.begin(), guard.seen.end(), inner_addr), guard.seen.end());
  }
  guard.allowed_ports.push_back(inner.port());
  sendWebhook(inner.URL("/sentinel"), "{}", "", guard.Fn());
  auto got = inner.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/sentinel");
  EXPECT_EQ(inner.Connections(), 1u);
}

}  // namespace
}  // namespace zelk::merchant
