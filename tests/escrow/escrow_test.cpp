/*
 * Tests an escrow service that creates escrows, moves them through fund, dispute, release and
 * refund, and lists them per party. Each step is authorized by a wallet signature over the text
 * "escrow:<action>:<ID>". The fixture holds four fixed wallets and a settable millisecond clock
 * `now` that the service reads at every step. Its helpers sign as the usual party and expect
 * success. The tests check exact error texts, that refused calls leave the stored escrow as it
 * was, that returned values are copies, and that racing finishing steps apply once.
 */
#include "escrow/escrow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "authsig/test_signer.h"
#include "wallet/keys.h"

namespace zelk::escrow {
namespace {

using authsig::SignedAction;
using authsig::testing::FixedWallet;
using authsig::testing::SignAction;

class EscrowTest : public ::testing::Test {
 protected:
  wallet::Wallet buyer = FixedWallet(authsig::testing::kKeyA);
  wallet::Wallet seller = FixedWallet(authsig::testing::kKeyB);
  wallet::Wallet arbiter = FixedWallet(authsig::testing::kKeyC);
  wallet::Wallet outsider = FixedWallet(authsig::testing::kKeyD);
  // A millisecond-scale timestamp, matching the system clock test at the end; tests add to it
  // before a call so each recorded time can be told apart.
  int64_t now = 1'700'000'000'123;
  // The lambda captures `this`, so the service sees every later change to `now`; `now` is declared
  // above `svc`, so it is already set when `svc` is built.
  Service svc{[this] { return now; }};

  // An empty arbiter text means an escrow without arbiter; the amount 5000 and the memo are
  // arbitrary valid values.
  Escrow MustCreate(bool with_arbiter = true) {
    auto e = svc.Create({buyer.Address(), seller.Address(), with_arbiter ? arbiter.Address() : "",
                         5000, "two lamps"});
    EXPECT_TRUE(e) << e.error().message();
    return *e;
  }
  // Binds the signature to both the action and this escrow's ID, e.g. "escrow:fund:esc_…"; a
  // signature made for one escrow or action therefore fails on another.
  static SignedAction Sign(const wallet::Wallet& w, std::string_view action, const Escrow& e) {
    return SignAction(w, "escrow:" + std::string(action) + ":" + e.ID);
  }
  Escrow MustFund(const Escrow& e) {
    auto r = svc.Fund(e.ID, Sign(buyer, "fund", e));
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  // Disputes as the seller, one of the two parties allowed to dispute in these tests.
  Escrow MustDispute(const Escrow& e) {
    auto r = svc.Dispute(e.ID, Sign(seller, "dispute", e), "late");
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
};

// Each case trips exactly one check, so their order shows the order in which Create validates. The
// first case has two bad addresses but reports the buyer. The fifth has a bad arbiter and a zero
// amount but reports the arbiter. The last shows that an empty arbiter passes.
TEST_F(EscrowTest, CreateRefusalsInCheckOrderStoreNothing) {
  const std::string good = buyer.Address();
  std::string bad_checksum = seller.Address();
  // Changing the last character breaks the address checksum; the ternary makes sure the character
  // really changes.
  bad_checksum.back() = bad_checksum.back() == '1' ? '2' : '1';
  struct Case {
    CreateInput in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"nope", "also-nope", "", 1, ""}, "escrow: invalid buyer address"},
      {{"", good, "", 1, ""}, "escrow: invalid buyer address"},
      {{" " + good, good, "", 1, ""}, "escrow: invalid buyer address"},
      {{good, bad_checksum, "", 1, ""}, "escrow: invalid seller address"},
      {{good, good, "x", 0, ""}, "escrow: invalid arbiter address"},
      {{good, good, " ", 1, ""}, "escrow: invalid arbiter address"},
      {{good, good, "", 0, ""}, "escrow: amount must be positive"},
  };
  for (const Case& c : cases) {
    auto r = svc.Create(c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Every case used `good` as buyer, so an empty list proves no refused Create was stored.
  EXPECT_TRUE(svc.ListFor(good).empty());
}

TEST_F(EscrowTest, CreateRecordsTheInputAsGiven) {
  // One address in every role is allowed; the memo is kept untrimmed.
  auto r = svc.Create({buyer.Address(), buyer.Address(), buyer.Address(), 1, "  memo <x>  "});
  ASSERT_TRUE(r) << r.error().message();
  const Escrow& e = *r;
  // IDs are "esc_" followed by 24 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(e.ID, std::regex("esc_[0-9a-f]{24}"))) << e.ID;
  EXPECT_EQ(e.Buyer, buyer.Address());
  EXPECT_EQ(e.Seller, buyer.Address());
  EXPECT_EQ(e.Arbiter, buyer.Address());
  EXPECT_EQ(e.Amount, 1u);
  EXPECT_EQ(e.Memo, "  memo <x>  ");
  EXPECT_EQ(e.Status, Status::kCreated);
  EXPECT_EQ(e.CreatedAt, now);
  EXPECT_EQ(e.FundedAt, 0);
  EXPECT_EQ(e.ResolvedAt, 0);
  // Creation writes one event, attributed to the buyer, with an empty note.
  EXPECT_EQ(e.Events, (std::vector<Event>{{now, buyer.Address(), "created", ""}}));

  auto got = svc.Get(e.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, e);
  // A second escrow with a different ID shows that IDs are not reused.
  EXPECT_NE(MustCreate().ID, e.ID);
  EXPECT_FALSE(svc.Get("esc_000000000000000000000000"));
  EXPECT_FALSE(svc.Get(""));
}

// Changing a returned Escrow must not reach the stored one, so Get still shows the original status
// and single event.
TEST_F(EscrowTest, CopiesHandedOutDoNotChangeTheBook) {
  Escrow e = MustCreate();
  e.Status = Status::kReleased;
  e.Events.clear();
  auto got = svc.Get(e.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, Status::kCreated);
  EXPECT_EQ(got->Events.size(), 1u);
}

// Steps are 1000 ms apart, so each event's time shows which step wrote it. FundedAt survives later
// steps, and ResolvedAt stays 0 until release or refund.
TEST_F(EscrowTest, FundDisputeAndArbiterRelease) {
  const Escrow e = MustCreate();
  const int64_t created = now;

  now += 1000;
  const int64_t funded_at = now;
  Escrow f = MustFund(e);
  EXPECT_EQ(f.Status, Status::kFunded);
  EXPECT_EQ(f.FundedAt, funded_at);
  EXPECT_EQ(f.ResolvedAt, 0);

  now += 1000;
  auto d = svc.Dispute(e.ID, Sign(buyer, "dispute", e), "never arrived");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Status, Status::kDisputed);
  EXPECT_EQ(d->ResolvedAt, 0);

  now += 1000;
  auto r = svc.Release(e.ID, Sign(arbiter, "release", e), "seller showed tracking");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, Status::kReleased);
  EXPECT_EQ(r->FundedAt, funded_at);
  EXPECT_EQ(r->ResolvedAt, now);
  EXPECT_EQ(r->CreatedAt, created);
  const std::vector<Event> events = {
      {created, buyer.Address(), "created", ""},
      {funded_at, buyer.Address(), "fund", ""},
      {funded_at + 1000, buyer.Address(), "dispute", "never arrived"},
      {now, arbiter.Address(), "release", "seller showed tracking"},
  };
  EXPECT_EQ(r->Events, events);
  EXPECT_EQ(*svc.Get(e.ID), *r);
}

// Release may be signed by the buyer or arbiter and refund by the seller or arbiter, from either
// the funded or the disputed state.
TEST_F(EscrowTest, EachAllowedSignerCanFinish) {
  struct Case {
    const char* name;
    bool disputed;
    bool release;
    const wallet::Wallet* signer;
    Status final_status;
  };
  const std::vector<Case> cases = {
      {"buyer releases funded", false, true, &buyer, Status::kReleased},
      {"arbiter releases funded", false, true, &arbiter, Status::kReleased},
      {"seller refunds funded", false, false, &seller, Status::kRefunded},
      {"arbiter refunds disputed", true, false, &arbiter, Status::kRefunded},
      {"buyer releases disputed", true, true, &buyer, Status::kReleased},
      {"seller refunds disputed", true, false, &seller, Status::kRefunded},
  };
  for (const Case& c : cases) {
    Escrow e = MustFund(MustCreate());
    // The returned disputed copy is dropped; only `e.ID` is needed for signing.
    if (c.disputed) MustDispute(e);
    auto r = c.release ? svc.Release(e.ID, Sign(*c.signer, "release", e), "n")
                       : svc.Refund(e.ID, Sign(*c.signer, "refund", e), "n");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Status, c.final_status) << c.name;
    EXPECT_EQ(r->ResolvedAt, now) << c.name;
    EXPECT_EQ(r->Events.back().By, c.signer->Address()) << c.name;
  }
}

// Each case builds a fresh escrow up to its stage, snapshots it, tries one step and expects the
// exact error and an unchanged stored escrow.
TEST_F(EscrowTest, RefusedStepsChangeNothing) {
  const std::string not_authorized = "authsig: address not authorized for this action";
  enum Stage { kCreated, kFunded, kDisputed, kReleased, kRefunded };
  enum Op { kFund, kRelease, kRefund, kDispute };
  struct Case {
    const char* name;
    bool arbiter;
    Stage stage;
    Op op;
    const wallet::Wallet* signer;
    std::string signed_action;  // action name the signature is over; "" for the op's own
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fund by seller", true, kCreated, kFund, &seller, "", not_authorized},
      {"fund by arbiter", true, kCreated, kFund, &arbiter, "", not_authorized},
      {"fund twice", true, kFunded, kFund, &buyer, "", "escrow: cannot fund a funded escrow"},
      // The status is checked before the signature, so even a wrong one gets this message.
      {"release created, wrong signature", true, kCreated, kRelease, &outsider, "fund",
       "escrow: cannot release a created escrow"},
      {"refund created", true, kCreated, kRefund, &seller, "",
       "escrow: cannot refund a created escrow"},
      {"dispute created", true, kCreated, kDispute, &buyer, "",
       "escrow: cannot dispute a created escrow"},
      {"release by seller", true, kFunded, kRelease, &seller, "", not_authorized},
      {"release by outsider", true, kFunded, kRelease, &outsider, "", not_authorized},
      {"refund by buyer", true, kFunded, kRefund, &buyer, "", not_authorized},
      {"dispute by arbiter", true, kFunded, kDispute, &arbiter, "", not_authorized},
      {"dispute by outsider", true, kFunded, kDispute, &outsider, "", not_authorized},
      {"dispute twice", true, kDisputed, kDispute, &seller, "",
       "escrow: cannot dispute a disputed escrow"},
      {"release signed as refund", true, kFunded, kRelease, &buyer, "refund",
       "authsig: action mismatch"},
      {"release without arbiter by seller", false, kFunded, kRelease, &seller, "", not_authorized},
      {"refund without arbiter by buyer", false, kDisputed, kRefund, &buyer, "", not_authorized},
      {"refund released", true, kReleased, kRefund, &arbiter, "",
       "escrow: cannot refund a released escrow"},
      {"release refunded", true, kRefunded, kRelease, &arbiter, "",
       "escrow: cannot release a refunded escrow"},
      {"dispute released", true, kReleased, kDispute, &buyer, "",
       "escrow: cannot dispute a released escrow"},
      {"fund refunded", true, kRefunded, kFund, &buyer, "",
       "escrow: cannot fund a refunded escrow"},
  };
  // Indexed by Op, so the order must follow the enum kFund, kRelease, kRefund, kDispute.
  const char* names[] = {"fund", "release", "refund", "dispute"};
  for (const Case& c : cases) {
    Escrow e = MustCreate(c.arbiter);
    // Stages are reached cumulatively, so every stage past created was funded first.
    if (c.stage != kCreated) e = MustFund(e);
    if (c.stage == kDisputed) e = MustDispute(e);
    if (c.stage == kReleased) {
      // Released and refunded stages are reached by the buyer and the seller respectively, both
      // allowed signers on an escrow with an arbiter.
      ASSERT_TRUE(svc.Release(e.ID, Sign(buyer, "release", e), ""));
    }
    if (c.stage == kRefunded) {
      ASSERT_TRUE(svc.Refund(e.ID, Sign(seller, "refund", e), ""));
    }
    const Escrow before = *svc.Get(e.ID);

    // Bumping the clock means any event or time the refused step wrote would differ from `before`.
    now += 7;
    const SignedAction sa =
        Sign(*c.signer, c.signed_action.empty() ? names[c.op] : c.signed_action, e);
    base::Result<Escrow> r;
    switch (c.op) {
      case kFund:
        r = svc.Fund(e.ID, sa);
        break;
      case kRelease:
        r = svc.Release(e.ID, sa, "note");
        break;
      case kRefund:
        r = svc.Refund(e.ID, sa, "note");
        break;
      case kDispute:
        r = svc.Dispute(e.ID, sa, "note");
        break;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Whole-value equality covers status, times and the event list.
    EXPECT_EQ(*svc.Get(e.ID), before) << c.name;
  }
}

// A signature over e1's ID is refused for e2 as an action mismatch, not as unauthorized, even
// though the buyer may release e2.
TEST_F(EscrowTest, SignatureForAnotherEscrowIsRefused) {
  Escrow e1 = MustFund(MustCreate());
  Escrow e2 = MustFund(MustCreate());
  auto r = svc.Release(e2.ID, Sign(buyer, "release", e1), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authsig: action mismatch");

  SignedAction malformed = Sign(buyer, "release", e2);
  // A signature that is not hex is reported as malformed, and the escrow stays funded.
  malformed.Signature = "not hex";
  r = svc.Release(e2.ID, malformed, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authsig: malformed signature");
  EXPECT_EQ(svc.Get(e2.ID)->Status, Status::kFunded);
}

// The same signed fund is sent twice; the status check refuses the second, so only the created and
// fund events remain.
TEST_F(EscrowTest, ReplayedFundSignatureCannotApplyTwice) {
  Escrow e = MustCreate();
  const SignedAction sa = Sign(buyer, "fund", e);
  ASSERT_TRUE(svc.Fund(e.ID, sa));
  auto again = svc.Fund(e.ID, sa);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "escrow: cannot fund a funded escrow");
  EXPECT_EQ(svc.Get(e.ID)->Events.size(), 2u);
}

TEST_F(EscrowTest, UnknownIDIsNotFoundForEveryStep) {
  Escrow e = MustCreate();
  const std::string unknown = "esc_ffffffffffffffffffffffff";
  // One signature, made for fund, is used for every step; all of them still report "not found", so
  // the ID lookup comes before any signature or action check.
  const SignedAction sa = SignAction(buyer, "escrow:fund:" + unknown);
  for (auto r : {svc.Fund(unknown, sa), svc.Release(unknown, sa, ""), svc.Refund(unknown, sa, ""),
                 svc.Dispute(unknown, sa, ""), svc.Fund("", sa)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "escrow: not found");
  }
  // Lookup is exact: a differently cased ID is another ID.
  EXPECT_TRUE(svc.Get(e.ID));
  // Upper-casing only the prefix makes a distinct key that is not found.
  EXPECT_FALSE(svc.Get("ESC_" + e.ID.substr(4)));
}

// An address is listed for any role it holds, once per escrow even when it holds two roles.
TEST_F(EscrowTest, ListForNamesEachEscrowOnce) {
  // The buyer is also the arbiter of this one.
  auto both = svc.Create({buyer.Address(), seller.Address(), buyer.Address(), 9, ""});
  ASSERT_TRUE(both);
  Escrow with_arbiter = MustCreate(true);
  Escrow without = MustCreate(false);
  auto other = svc.Create({seller.Address(), outsider.Address(), "", 3, ""});
  ASSERT_TRUE(other);

  auto ids = [](const std::vector<Escrow>& list) {
    std::vector<std::string> out;
    for (const Escrow& e : list) out.push_back(e.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // `both` is listed once for the buyer although the buyer is also its arbiter.
  EXPECT_EQ(ids(svc.ListFor(buyer.Address())), sorted({both->ID, with_arbiter.ID, without.ID}));
  EXPECT_EQ(ids(svc.ListFor(seller.Address())),
            sorted({both->ID, with_arbiter.ID, without.ID, other->ID}));
  EXPECT_EQ(ids(svc.ListFor(arbiter.Address())), sorted({with_arbiter.ID}));
  EXPECT_EQ(ids(svc.ListFor(outsider.Address())), sorted({other->ID}));
  EXPECT_TRUE(svc.ListFor(FixedWallet("44").Address()).empty());
  // Escrows without arbiter do not make the empty text a party.
  EXPECT_TRUE(svc.ListFor("").empty());
}

// Eight threads race on one funded escrow, odd ones releasing and even ones refunding; exactly one
// may succeed, leaving three events: created, fund and the winning step.
TEST_F(EscrowTest, ConcurrentFinishingStepsApplyOnce) {
  Escrow e = MustFund(MustCreate());
  const SignedAction release = Sign(buyer, "release", e);
  const SignedAction refund = Sign(seller, "refund", e);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = i % 2 ? svc.Release(e.ID, release, "") : svc.Refund(e.ID, refund, "");
      if (r) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  auto final_state = svc.Get(e.ID);
  EXPECT_EQ(final_state->Events.size(), 3u);
  EXPECT_TRUE(final_state->Status == Status::kReleased || final_state->Status == Status::kRefunded);
}

// New() reads the system clock in milliseconds; CreatedAt must fall within 60 s after the reading
// taken before Create.
TEST(EscrowNew, StartsEmptyOnTheSystemClock) {
  auto svc = New();
  auto w = FixedWallet(authsig::testing::kKeyA);
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_TRUE(svc->ListFor(w.Address()).empty());
  auto e = svc->Create({w.Address(), w.Address(), "", 1, ""});
  ASSERT_TRUE(e);
  EXPECT_GE(e->CreatedAt, before);
  EXPECT_LT(e->CreatedAt, before + 60'000);
}

}  // namespace
}  // namespace zelk::escrow
