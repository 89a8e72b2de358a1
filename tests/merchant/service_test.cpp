/*
 * Tests the merchant Service: registration, invoice creation by API key, payment through a submit
 * callback, expiry, JSON forms and webhook delivery. The fixture builds a Service whose submit
 * callback records each transaction and answers `submit_result`, whose clock reads the mutable
 * `now`, and whose task runner only counts calls, so each test sets the time and the submission
 * outcome directly. Refusal tables list inputs in the order the Service checks them and compare
 * exact error messages. The last test sends the webhook over real HTTP to a Receiver and checks
 * its body and signature.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "authsig/test_signer.h"
#include "base/hex.h"
#include "base/json_in.h"
#include "merchant/merchant.h"
#include "merchant/receiver.h"
#include "merchant/webhook.h"
#include "wallet/keys.h"

namespace zelk::merchant {
namespace {

using authsig::testing::FixedWallet;

// Serializes any value that has a WriteJson overload, so tests can compare exact JSON text.
std::string Json(const auto& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return w.Take();
}

class MerchantTest : public ::testing::Test {
 protected:
  // Wallets built from fixed test keys give stable addresses: `shop` receives payouts, `payer`
  // signs payments and `stranger` is a recipient that matches no invoice.
  wallet::Wallet shop = FixedWallet(authsig::testing::kKeyA);
  wallet::Wallet payer = FixedWallet(authsig::testing::kKeyB);
  wallet::Wallet stranger = FixedWallet(authsig::testing::kKeyC);
  // The clock is in milliseconds, as CreatedAt 1,700,000,000,123 and the one-hour expiry of
  // 3,600,000 show.
  int64_t now = 1'700'000'000'123;
  std::vector<core::Transaction> submitted;
  base::Status submit_result;
  int spawns = 0;
  // Constructor arguments as used throughout: a submit callback, a webhook secret (empty here),
  // then Options holding the clock, an address check left empty here, and a task runner that only
  // counts calls.
  Service svc{[this](const core::Transaction& tx) -> base::Status {
                submitted.push_back(tx);
                return submit_result;
              },
              "", Options{[this] { return now; }, {}, [this](std::function<void()>) { ++spawns; }}};

  // An empty webhook means the merchant gets no webhook, so payments spawn nothing.
  Merchant MustRegister(std::string webhook = "") {
    auto m = svc.RegisterMerchant("Lamp Shop", shop.Address(), webhook);
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }
  Invoice MustCreate(const Merchant& m, uint64_t amount = 1500, std::string order_ref = "") {
    auto inv = svc.CreateInvoice(m.APIKey, {amount, "two lamps", std::move(order_ref), ""});
    EXPECT_TRUE(inv) << inv.error().message();
    return *inv;
  }
  // The fee and timestamp are fixed, so the nonce is what makes two otherwise equal payments
  // differ; signing with `payer` is what yields the PayerAddress later seen on paid invoices.
  core::Transaction Payment(const std::string& to, uint64_t amount, uint64_t nonce = 1) {
    core::Transaction tx;
    tx.from = payer.Address();
    tx.to = to;
    tx.amount = amount;
    tx.fee = 10;
    tx.nonce = nonce;
    tx.timestamp = 1'700'000'000;
    EXPECT_TRUE(tx.Sign(payer));
    return tx;
  }
};

// The name is checked first, then the payout address, then the webhook: the second and sixth cases
// are wrong in several fields but report only the earliest check.
TEST_F(MerchantTest, RegisterRefusalsInCheckOrder) {
  struct Case {
    std::string name, payout, webhook, error;
  };
  const std::string good = shop.Address();
  const std::vector<Case> cases = {
      {"   ", good, "", "merchant: name required"},
      {"", "nope", "ftp://x", "merchant: name required"},
      {"Shop", good + " ", "", "merchant: invalid payout address"},
      {"Shop", " " + good, "", "merchant: invalid payout address"},
      {"Shop", "", "", "merchant: invalid payout address"},
      {"Shop", "nope", "ftp://x", "merchant: invalid payout address"},
      {"Shop", good, " https://shop.example/hook", "merchant: invalid webhook URL"},
      {"Shop", good, "/hook", "merchant: invalid webhook URL"},
      {"Shop", good, "ftp://shop.example/hook", "merchant: webhook URL must be http or https"},
  };
  for (const Case& c : cases) {
    auto m = svc.RegisterMerchant(c.name, c.payout, c.webhook);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().message(), c.error);
  }
}

TEST_F(MerchantTest, RegisterAndGetMerchant) {
  // The name is trimmed, tab included, while the webhook URL keeps its case; an upper-case scheme
  // still passes the http/https check.
  auto m = svc.RegisterMerchant(" \tLamp Shop  ", shop.Address(), "HTTPS://shop.example/paid");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(std::regex_match(m->ID, std::regex("mer_[0-9a-f]{24}"))) << m->ID;
  EXPECT_EQ(m->Name, "Lamp Shop");
  EXPECT_EQ(m->PayoutAddress, shop.Address());
  EXPECT_TRUE(std::regex_match(m->APIKey, std::regex("[a-z_]{7}_[0-9a-f]{24}"))) << m->APIKey;
  EXPECT_EQ(m->WebhookURL, "HTTPS://shop.example/paid");
  EXPECT_EQ(m->CreatedAt, now);
  // The register result carries the API key in its JSON; GetMerchant returns the merchant without
  // it, and its JSON then omits the field.
  EXPECT_NE(Json(*m).find(R"("apiKey":")" + m->APIKey + "\""), std::string::npos);

  auto got = svc.GetMerchant(m->ID);
  ASSERT_TRUE(got);
  Merchant expected = *m;
  expected.APIKey.clear();
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(Json(*got),
            R"({"id":")" + m->ID + R"(","name":"Lamp Shop","payoutAddress":")" + shop.Address() +
                R"(","webhookUrl":"HTTPS://shop.example/paid","createdAt":1700000000123})");
  EXPECT_FALSE(svc.GetMerchant("mer_000000000000000000000000"));

  // White space only means no webhook; names and addresses need not be unique.
  auto plain = svc.RegisterMerchant("Lamp Shop", shop.Address(), "   ");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->WebhookURL, "");
  // A webhook of only spaces is stored as empty, and the JSON leaves out an empty webhookUrl.
  EXPECT_EQ(Json(*svc.GetMerchant(plain->ID)).find("webhookUrl"), std::string::npos);
  EXPECT_NE(plain->ID, m->ID);
  EXPECT_NE(plain->APIKey, m->APIKey);
}

TEST_F(MerchantTest, CreateInvoiceChecksKeyThenAmount) {
  const Merchant a = MustRegister();
  const Merchant b = MustRegister();
  std::string near = a.APIKey;
  // Flips the last hex digit to get a key that differs from a real one in a single character.
  near.back() = near.back() == '0' ? '1' : '0';
  struct Case {
    std::string key;
    uint64_t amount;
    std::string error;
  };
  // The key is checked before the amount: "wrong" with amount 0 reports the key. A trailing space
  // or a key cut to 31 characters is refused too.
  const std::vector<Case> cases = {
      {"", 5, "merchant: invalid API key"},
      {"wrong", 0, "merchant: invalid API key"},
      {near, 5, "merchant: invalid API key"},
      {a.APIKey + " ", 5, "merchant: invalid API key"},
      {a.APIKey.substr(0, 31), 5, "merchant: invalid API key"},
      {a.APIKey, 0, "merchant: amount must be positive"},
  };
  for (const Case& c : cases) {
    auto inv = svc.CreateInvoice(c.key, {c.amount, "", "", ""});
    ASSERT_FALSE(inv) << c.key;
    EXPECT_EQ(inv.error().message(), c.error) << c.key;
  }
  // Failed attempts store no invoice.
  EXPECT_TRUE(svc.ListInvoices(a.ID).empty());

  // Each key finds its own merchant.
  auto inv = svc.CreateInvoice(b.APIKey, {1500, " memo ", "order-9", "https://shop/thanks"});
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_TRUE(std::regex_match(inv->ID, std::regex("inv_[0-9a-f]{24}"))) << inv->ID;
  EXPECT_EQ(inv->MerchantID, b.ID);
  EXPECT_EQ(inv->MerchantName, "Lamp Shop");
  EXPECT_EQ(inv->PayoutAddress, shop.Address());
  EXPECT_EQ(inv->Amount, 1500u);
  // Unlike the merchant name, the memo is kept exactly as given, spaces included.
  EXPECT_EQ(inv->Memo, " memo ");
  EXPECT_EQ(inv->OrderRef, "order-9");
  EXPECT_EQ(inv->RedirectURL, "https://shop/thanks");
  EXPECT_EQ(inv->Status, InvoiceStatus::kPending);
  EXPECT_EQ(inv->CreatedAt, now);
  // Expiry is one hour after creation: 1,700,000,000,123 plus 3,600,000 gives 1,700,003,600,123.
  EXPECT_EQ(inv->ExpiresAt, now + 3'600'000);
  EXPECT_TRUE(svc.ListInvoices(a.ID).empty());
  ASSERT_EQ(svc.ListInvoices(b.ID).size(), 1u);
  EXPECT_EQ(svc.ListInvoices(b.ID)[0], *inv);
}

TEST_F(MerchantTest, HoldsAPIKeyOnlyForItsOwnMerchant) {
  const Merchant a = MustRegister();
  const Merchant b = MustRegister();
  EXPECT_TRUE(svc.HoldsAPIKey(a.ID, a.APIKey));
  EXPECT_TRUE(svc.HoldsAPIKey(b.ID, b.APIKey));
  EXPECT_FALSE(svc.HoldsAPIKey(a.ID, b.APIKey));
  EXPECT_FALSE(svc.HoldsAPIKey(a.ID, ""));
  EXPECT_FALSE(svc.HoldsAPIKey(a.ID, a.APIKey + " "));
  EXPECT_FALSE(svc.HoldsAPIKey("mer_unknown", a.APIKey));
}

TEST_F(MerchantTest, InvoiceJsonForms) {
  const Merchant m = MustRegister();
  const Invoice inv = MustCreate(m);
  // Empty orderRef, redirectUrl, paidAt, txid and payerAddress are left out of the JSON.
  EXPECT_EQ(Json(inv), R"({"id":")" + inv.ID + R"(","merchantId":")" + m.ID +
                           R"(","merchantName":"Lamp Shop","payoutAddress":")" + shop.Address() +
                           R"(","amount":1500,"memo":"two lamps","status":"pending",)"
                           R"("createdAt":1700000000123,"expiresAt":1700003600123})");
  Invoice paid = inv;
  paid.OrderRef = "o<1>";
  paid.RedirectURL = "https://x/?a=1&b=2";
  paid.Status = InvoiceStatus::kPaid;
  paid.PaidAt = 1'700'000'000'500;
  paid.TxID = "ab";
  paid.PayerAddress = payer.Address();
  EXPECT_EQ(Json(paid), R"({"id":")" + inv.ID + R"(","merchantId":")" + m.ID +
                            R"(","merchantName":"Lamp Shop","payoutAddress":")" + shop.Address() +
                            R"(","amount":1500,"memo":"two lamps","orderRef":"o\u003c1\u003e",)"
                            R"("redirectUrl":"https://x/?a=1\u0026b=2","status":"paid",)"
                            R"("createdAt":1700000000123,"expiresAt":1700003600123,)"
                            R"("paidAt":1700000000500,"txid":"ab","payerAddress":")" +
                            payer.Address() + R"("})");
  // An empty invoice list serializes as null, not [].
  EXPECT_EQ(Json(std::vector<Invoice>{}), "null");

  auto read = [](std::string_view text) {
    return base::DecodeJson(text, [](base::JsonIn& in) -> base::Result<CreateInvoiceInput> {
      CreateInvoiceInput out;
      if (auto st = ReadCreateInvoiceInput(in, out); !st) return base::Fail(st.error());
      return out;
    });
  };
  // Field names match regardless of case ("OrderRef", "redirectURL"), and unknown fields are
  // skipped whatever their contents.
  auto in = read(R"({"amount":7,"memo":"m","OrderRef":"o","redirectURL":"r","extra":[{}]})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Amount, 7u);
  EXPECT_EQ(in->Memo, "m");
  EXPECT_EQ(in->OrderRef, "o");
  EXPECT_EQ(in->RedirectURL, "r");
  auto bad = read(R"({"amount":-1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number -1 into field amount of type uint64");
  auto not_object = read("[]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message(),
            "json: cannot unmarshal array into value of type merchant.CreateInvoiceInput");
}

TEST_F(MerchantTest, ExpiryIsAppliedByGetNotByList) {
  const Merchant m = MustRegister();
  const Invoice inv = MustCreate(m);
  // At ExpiresAt exactly the invoice is still pending; one millisecond later it is overdue.
  now = inv.ExpiresAt;
  EXPECT_EQ(svc.GetInvoice(inv.ID)->Status, InvoiceStatus::kPending);
  now = inv.ExpiresAt + 1;
  // List alone shows the stored status; after Get marks the invoice expired, List shows that too,
  // so Get saves the change.
  EXPECT_EQ(svc.ListInvoices(m.ID)[0].Status, InvoiceStatus::kPending);
  EXPECT_EQ(svc.GetInvoice(inv.ID)->Status, InvoiceStatus::kExpired);
  EXPECT_EQ(svc.ListInvoices(m.ID)[0].Status, InvoiceStatus::kExpired);
  EXPECT_FALSE(svc.GetInvoice("inv_000000000000000000000000"));
}

TEST_F(MerchantTest, PayingAnOverdueInvoiceExpiresIt) {
  const Merchant m = MustRegister();
  const Invoice inv = MustCreate(m);
  // An overdue payment is refused before anything is submitted, and the refusal itself stores the
  // expired status.
  now = inv.ExpiresAt + 1;
  auto r = svc.PayInvoice(inv.ID, Payment(shop.Address(), 1500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "merchant: invoice is expired");
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(svc.ListInvoices(m.ID)[0].Status, InvoiceStatus::kExpired);
}

TEST_F(MerchantTest, PaymentRecordsTheTransactionOnce) {
  const Merchant m = MustRegister("https://shop.example/paid");
  const Invoice inv = MustCreate(m);
  // Paying more than the amount due counts as payment.
  const core::Transaction tx = Payment(shop.Address(), 2000);  // more than due is accepted
  now += 5'000;
  auto paid = svc.PayInvoice(inv.ID, tx);
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->Status, InvoiceStatus::kPaid);
  // PaidAt is the clock at payment time, 5,000 ms after creation here.
  EXPECT_EQ(paid->PaidAt, now);
  EXPECT_EQ(paid->TxID, tx.ID());
  EXPECT_EQ(paid->TxID.size(), 64u);
  EXPECT_EQ(paid->PayerAddress, payer.Address());
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0], tx);
  // One task is spawned because this merchant has a webhook URL.
  EXPECT_EQ(spawns, 1);
  EXPECT_EQ(*svc.GetInvoice(inv.ID), *paid);

  // A repeated request, even with another transaction, returns the paid invoice unchanged.
  now += 5'000;
  // A second payment with another recipient, amount and nonce is neither checked nor submitted;
  // the stored paid invoice comes back as it was.
  auto again = svc.PayInvoice(inv.ID, Payment(stranger.Address(), 1, 2));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *paid);
  EXPECT_EQ(submitted.size(), 1u);
  EXPECT_EQ(spawns, 1);
  // Paid is final: the deadline no longer matters.
  now = inv.ExpiresAt + 10;
  EXPECT_EQ(svc.GetInvoice(inv.ID)->Status, InvoiceStatus::kPaid);
}

TEST_F(MerchantTest, PaymentRefusalsSubmitNothing) {
  const Merchant m = MustRegister("https://shop.example/paid");
  const Invoice inv = MustCreate(m);
  core::Transaction fund_op = Payment(shop.Address(), 1500);
  // Any contract op makes the transaction something other than a plain transfer.
  fund_op.op = core::ContractOp{"fund", std::string(64, 'a'), std::nullopt, ""};
  struct Case {
    std::string id;
    core::Transaction tx;
    std::string error;
  };
  // Order of checks: invoice lookup, then transfer kind, then recipient, matched exactly with no
  // trimming, then amount, where one unit short is refused.
  const std::vector<Case> cases = {
      {"inv_000000000000000000000000", Payment(shop.Address(), 1500),
       "merchant: invoice not found"},
      {"", Payment(shop.Address(), 1500), "merchant: invoice not found"},
      {inv.ID, fund_op, "merchant: payment must be a plain transfer"},
      {inv.ID, Payment(stranger.Address(), 1500),
       "merchant: payment recipient does not match invoice"},
      {inv.ID, Payment(shop.Address() + " ", 1500),
       "merchant: payment recipient does not match invoice"},
      {inv.ID, Payment(shop.Address(), 1499),
       "merchant: payment amount is less than invoice amount"},
  };
  for (const Case& c : cases) {
    auto r = svc.PayInvoice(c.id, c.tx);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(spawns, 0);
  // No refusal changes the stored invoice.
  EXPECT_EQ(*svc.GetInvoice(inv.ID), inv);
}

TEST_F(MerchantTest, RefusedSubmissionLeavesTheInvoicePayable) {
  const Merchant m = MustRegister();
  const Invoice inv = MustCreate(m);
  // The submitter's message is prefixed with "merchant: payment rejected: " and its error code is
  // kept.
  submit_result = base::Fail("mempool: insufficient funds", base::ErrorCode::kNotFound);
  auto r = svc.PayInvoice(inv.ID, Payment(shop.Address(), 1500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "merchant: payment rejected: mempool: insufficient funds");
  EXPECT_TRUE(r.error().Is(base::ErrorCode::kNotFound));
  EXPECT_EQ(*svc.GetInvoice(inv.ID), inv);

  // After a refusal the same invoice can be paid with a new transaction; `submitted` counts both
  // attempts.
  submit_result = {};
  auto ok = svc.PayInvoice(inv.ID, Payment(shop.Address(), 1500, 2));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, InvoiceStatus::kPaid);
  EXPECT_EQ(submitted.size(), 2u);
  EXPECT_EQ(spawns, 0);  // no webhook URL, no thread
}

TEST_F(MerchantTest, ServiceWithoutSubmissionRecordsThePayment) {
  // With no submit callback, payment is recorded without sending the transaction anywhere.
  Service bare(nullptr, "", Options{[this] { return now; }, {}, {}});
  auto m = bare.RegisterMerchant("Shop", shop.Address(), "");
  ASSERT_TRUE(m);
  auto inv = bare.CreateInvoice(m->APIKey, {10, "", "", ""});
  ASSERT_TRUE(inv);
  auto paid = bare.PayInvoice(inv->ID, Payment(shop.Address(), 10));
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->Status, InvoiceStatus::kPaid);
}

// The first submission blocks inside the callback until `release` is set, so the test can try a
// second payment while the first is in flight; `entered` signals that the callback has been
// reached.
TEST_F(MerchantTest, OnlyOnePaymentOfAnInvoiceIsSubmittedAtATime) {
  std::promise<void> entered, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<int> calls{0};
  base::Status verdict;  // what the blocked submission answers
  Service slow(
      [&](const core::Transaction&) -> base::Status {
        if (calls++ == 0) {
          entered.set_value();
          release_f.wait();
          return verdict;
        }
        return {};
      },
      "", Options{[this] { return now; }, {}, [](std::function<void()>) {}});
  auto m = slow.RegisterMerchant("Shop", shop.Address(), "");
  ASSERT_TRUE(m);
  auto inv = slow.CreateInvoice(m->APIKey, {1500, "", "", ""});
  ASSERT_TRUE(inv);

  // Promises can be set only once, so each round makes fresh ones; the refused round leaves the
  // invoice pending, which lets the accepted round pay it.
  for (bool refused : {true, false}) {
    calls = 0;
    entered = {};
    release = {};
    release_f = release.get_future().share();
    verdict = refused ? base::Status(base::Fail("mempool: nonce too low")) : base::Status();
    auto first = std::async(std::launch::async, [&] {
      return slow.PayInvoice(inv->ID, Payment(shop.Address(), 1500));
    });
    entered.get_future().wait();

    // Meanwhile a second payer is turned away, and the deadline passing does not expire it.
    auto second = slow.PayInvoice(inv->ID, Payment(shop.Address(), 1500, 2));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "merchant: invoice payment in progress");
    const int64_t saved = now;
    now = inv->ExpiresAt + 1;
    // While a payment is in flight, Get does not expire the invoice even past its deadline.
    EXPECT_EQ(slow.GetInvoice(inv->ID)->Status, InvoiceStatus::kPending);
    now = saved;

    release.set_value();
    auto r = first.get();
    // Only one call means the second payment was refused without reaching the submitter.
    EXPECT_EQ(calls.load(), 1);
    if (refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "merchant: payment rejected: mempool: nonce too low");
      EXPECT_EQ(slow.GetInvoice(inv->ID)->Status, InvoiceStatus::kPending);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Status, InvoiceStatus::kPaid);
      EXPECT_EQ(r->PayerAddress, payer.Address());
    }
  }
}

// The task runner throws, as thread creation can when resources run out; payment still succeeds
// and stays paid, and the one attempt shows the start is not retried.
TEST_F(MerchantTest, ThreadStartFailureIsDroppedLikeAFailedDelivery) {
  int attempts = 0;
  Service svc2(nullptr, "secret",
               Options{[this] { return now; },
                       {},
                       [&](std::function<void()>) {
                         ++attempts;
                         throw std::system_error(
                             std::make_error_code(std::errc::resource_unavailable_try_again));
                       }});
  auto m = svc2.RegisterMerchant("Shop", shop.Address(), "https://shop.example/paid");
  ASSERT_TRUE(m);
  auto inv = svc2.CreateInvoice(m->APIKey, {10, "", "", ""});
  ASSERT_TRUE(inv);
  auto paid = svc2.PayInvoice(inv->ID, Payment(shop.Address(), 10));
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->Status, InvoiceStatus::kPaid);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(svc2.GetInvoice(inv->ID)->Status, InvoiceStatus::kPaid);
}

TEST_F(MerchantTest, PaidInvoiceWebhookReachesTheMerchant) {
  testing::Receiver rx;
  // Both rounds share one Receiver, so the second round, with no secret, sees two requests and
  // checks the newest.
  for (const std::string secret : {"whsec-9f", ""}) {
    std::vector<std::thread> threads;
    const uint16_t port = rx.port();
    Service live(
        nullptr, secret,
        Options{[this] { return now; },
                [port](std::string_view a) -> base::Status {
                  if (a == "127.0.0.1:" + std::to_string(port)) return {};
                  return base::Fail("test: refused");
                },
                [&](std::function<void()> task) { threads.emplace_back(std::move(task)); }});
    auto m = live.RegisterMerchant("Shop", shop.Address(), rx.URL("/zelk"));
    ASSERT_TRUE(m);
    auto inv = live.CreateInvoice(m->APIKey, {1500, "memo", "", ""});
    ASSERT_TRUE(inv);
    auto paid = live.PayInvoice(inv->ID, Payment(shop.Address(), 1500));
    ASSERT_TRUE(paid) << paid.error().message();
    ASSERT_EQ(threads.size(), 1u);
    for (auto& t : threads) t.join();

    const size_t n = secret.empty() ? 2 : 1;
    auto got = rx.WaitFor(n);
    ASSERT_EQ(got.size(), n);
    const testing::Request& req = got.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/zelk");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    // Body keys appear in alphabetical order, orderRef is present even when empty, and paidAt
    // equals `now` because the clock was not moved.
    EXPECT_EQ(req.body, R"({"invoice":{"amount":1500,"id":")" + paid->ID +
                            R"(","orderRef":"","paidAt":1700000000123,"payerAddress":")" +
                            payer.Address() + R"(","txid":")" + paid->TxID +
                            R"("},"type":"invoice.paid"})");
    if (secret.empty()) {
      EXPECT_FALSE(req.headers.contains("x-zelk-signature"));
    } else {
      // The signature is "sha256=" followed by the hex HMAC of the exact body under the secret,
      // computed here apart from the Service.
      EXPECT_EQ(req.headers.at("x-zelk-signature"), "sha256=" + testing::Hmac(secret, req.body));
    }
  }
}

}  // namespace
}  // namespace zelk::merchant
