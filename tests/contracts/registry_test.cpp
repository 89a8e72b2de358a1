/*
 * Tests the contract Registry, which compiles a zelkscript spec on Deploy, stores a record and an
 * initial state under the compiled contract id, and then runs Fund, Approve and Invoke against
 * that state. Approve and Invoke take signed actions whose text names both the action and the
 * contract. Each run returns only its own effects, while State keeps every effect in order. The
 * registry's clock is a lambda over the fixture's `now`, so a test moves time by changing `now`
 * between calls. The tests also cover redeploys, exact-author listings, shared listings and their
 * version, concurrent funding and the JSON forms.
 */
#include "contracts/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "authsig/test_signer.h"
#include "wallet/keys.h"

namespace zelk::contracts {
namespace {

using authsig::testing::FixedWallet;
using authsig::testing::SignAction;
using zelkscript::Action;
using zelkscript::Clause;
using zelkscript::Condition;
using zelkscript::ContractSpec;

// Three wallets with fixed keys give stable addresses, so compiled contract ids come out the same
// on every run.
class RegistryTest : public ::testing::Test {
 protected:
  wallet::Wallet buyer = FixedWallet(authsig::testing::kKeyA);
  wallet::Wallet seller = FixedWallet(authsig::testing::kKeyB);
  wallet::Wallet outsider = FixedWallet(authsig::testing::kKeyC);
  // Milliseconds, 13 digits. Approvals are stamped in seconds: after now += 5'000 the stamp is
  // (1'700'000'000'123 + 5'000) / 1000 = 1'700'000'005.
  int64_t now = 1'700'000'000'123;
  // Declared after `now`, and the lambda reads `now` only when called, so each registry call sees
  // whatever value the test has set by then.
  Registry reg{[this] { return now; }};

  // Funding notifies; the buyer's approval pays the seller the price; an invocation notifies;
  // two clauses wait for light-time and oracle facts the registry never has.
  ContractSpec DealSpec(std::string name = "Lamp deal", std::string author = "alice") {
    ContractSpec s;
    s.schema = "zelkscript/v1";
    s.name = std::move(name);
    s.author = std::move(author);
    s.network = "testnet";
    // Price is a string parameter; the pay clause's transfer names "price", so approving moves 600
    // out of the balance.
    s.params = std::vector<zelkscript::Param>{
        {"buyer", "Buyer", "address", buyer.Address(), true},
        {"seller", "Seller", "address", seller.Address(), true},
        {"price", "Price", "amount", "600", true},
    };
    // The on_light_time and on_oracle clauses have triggers the registry never supplies, which
    // lets the flow test check that they stay unexecuted.
    s.clauses = std::vector<Clause>{
        {"funded",
         "",
         {"on_fund", ""},
         std::nullopt,
         std::vector<Action>{{"notify", "", "", "", "got funds"}}},
        {"pay",
         "",
         {"on_approval", "buyer"},
         std::vector<Condition>{{"signed_by", "buyer", ""}},
         std::vector<Action>{{"transfer", "seller", "price", "", ""}}},
        {"mars",
         "",
         {"on_light_time", "mars"},
         std::nullopt,
         std::vector<Action>{{"transfer", "seller", "1", "", ""}}},
        {"feed",
         "",
         {"on_oracle", "feed"},
         std::nullopt,
         std::vector<Action>{{"transfer", "buyer", "1", "", ""}}},
        {"poke",
         "",
         {"manual", ""},
         std::nullopt,
         std::vector<Action>{{"notify", "", "", "", "invoked"}}},
    };
    return s;
  }

  // Uses EXPECT rather than ASSERT, so a failed deploy is reported with its message and the test
  // carries on; the warnings are discarded.
  Deployed MustDeploy(const ContractSpec& s) {
    std::vector<std::string> warnings;
    auto d = reg.Deploy(s, warnings);
    EXPECT_TRUE(d) << d.error().message();
    return *d;
  }
  // On failure it reports the error and returns an empty ExecResult, so the later checks fail
  // instead of the test crashing.
  ExecResult MustRun(base::Result<ExecResult> r) {
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ExecResult{};
  }
  // The signed text binds the signature to one action and one contract id; signing the wrong kind
  // or id gives "authsig: action mismatch".
  authsig::SignedAction ApproveBy(const wallet::Wallet& w, const std::string& id) {
    return SignAction(w, "zelkvm:approve:" + id);
  }
  authsig::SignedAction InvokeBy(const wallet::Wallet& w, const std::string& id) {
    return SignAction(w, "zelkvm:invoke:" + id);
  }
};

// Covers both an absent clause list (nullopt) and an empty one; the registry refuses both with the
// same error and warning.
TEST_F(RegistryTest, DeployWithoutClausesFailsWithWarningsAndStoresNothing) {
  for (bool absent : {true, false}) {
    ContractSpec s = DealSpec();
    if (absent) {
      s.clauses.reset();
    } else {
      s.clauses.emplace();
    }
    // The "stale" entry checks that Deploy replaces the warnings instead of appending to them.
    std::vector<std::string> warnings{"stale"};
    auto d = reg.Deploy(s, warnings);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "contracts: contract has no clauses");
    EXPECT_EQ(warnings,
              std::vector<std::string>{"Contract has no clauses; it cannot do anything."});
    // The spec still compiles, so its id can be computed; Get and State then show that nothing was
    // stored under that id.
    auto compiled = zelkscript::Compile(s);
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(reg.Get(compiled->contract_id));
    EXPECT_FALSE(reg.State(compiled->contract_id));
  }
  // An empty author lists every contract, so an empty result means neither attempt stored
  // anything.
  EXPECT_TRUE(reg.ListBy("").empty());
}

// A successful deploy clears the warnings, and its record matches what Compile produces field for
// field.
TEST_F(RegistryTest, DeployBuildsTheRecordAndInitialState) {
  const ContractSpec s = DealSpec();
  std::vector<std::string> warnings{"stale"};
  auto d = reg.Deploy(s, warnings);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(warnings.empty());
  auto compiled = zelkscript::Compile(s);
  ASSERT_TRUE(compiled);
  EXPECT_EQ(d->ContractID, compiled->contract_id);
  // The id is 64 characters long, and the 13-digit DeployedAt shows the stamp is in milliseconds.
  EXPECT_EQ(d->ContractID.size(), 64u);
  EXPECT_EQ(d->ContractAddress, compiled->contract_address);
  EXPECT_EQ(d->Name, "Lamp deal");
  EXPECT_EQ(d->Network, "testnet");
  EXPECT_EQ(d->Author, "alice");
  EXPECT_EQ(d->ZelkScript, compiled->zelkscript);
  EXPECT_EQ(d->Bytecode, compiled->bytecode);
  EXPECT_EQ(d->Spec, s);
  EXPECT_EQ(d->DeployedAt, now);
  EXPECT_EQ(std::to_string(d->DeployedAt).size(), 13u);
  EXPECT_EQ(d->Status, "deployed");

  auto got = reg.Get(d->ContractID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *d);
  auto st = reg.State(d->ContractID);
  ASSERT_TRUE(st);
  // The initial state has a zero balance, no approvals and no effects, and it takes its params
  // from the spec's values.
  EXPECT_EQ(st->State.status, "deployed");
  EXPECT_EQ(st->State.balance, 0u);
  EXPECT_EQ(st->State.contract_id, d->ContractID);
  EXPECT_EQ(st->State.params.at("price"), "600");
  EXPECT_TRUE(st->State.approvals.empty());
  EXPECT_TRUE(st->Effects.empty());
}

// Only an empty name is replaced; a name made only of spaces is kept as it is.
TEST_F(RegistryTest, EmptyNameBecomesUntitledButSpacesAreKept) {
  EXPECT_EQ(MustDeploy(DealSpec("")).Name, "Untitled Contract");
  EXPECT_EQ(MustDeploy(DealSpec("  ")).Name, "  ");
}

TEST_F(RegistryTest, FundApproveInvokeFlowAccumulatesEffects) {
  const Deployed d = MustDeploy(DealSpec());
  const std::string& id = d.ContractID;

  // Fund accepts any sender string. It fires the on_fund clause and moves both the state status
  // and the stored record's Status to "funded".
  ExecResult funded = MustRun(reg.Fund(id, "anyone at all", 1000));
  EXPECT_EQ(funded.State.balance, 1000u);
  EXPECT_EQ(funded.State.status, "funded");
  EXPECT_EQ(funded.Fired, std::vector<std::string>{"funded"});
  ASSERT_EQ(funded.Effects.size(), 1u);
  EXPECT_EQ(funded.Effects[0].type, "notify");
  EXPECT_GT(funded.GasUsed, 0u);
  EXPECT_EQ(reg.Get(id)->Status, "funded");

  // A valid approval by someone the clause does not name is recorded but pays nothing.
  now += 5'000;
  // The outsider's valid signature is stored under its address, but the pay clause needs the
  // buyer's signature, so nothing fires.
  ExecResult other = MustRun(reg.Approve(id, ApproveBy(outsider, id)));
  EXPECT_TRUE(other.Effects.empty());
  EXPECT_TRUE(other.Fired.empty());
  EXPECT_EQ(other.State.approvals.at(outsider.Address()), 1'700'000'005);

  now += 1'000;
  // The buyer's approval meets signed_by and fires pay: 600 goes to the seller, and the balance
  // falls from 1000 to 400.
  ExecResult paid = MustRun(reg.Approve(id, ApproveBy(buyer, id)));
  EXPECT_EQ(paid.Fired, std::vector<std::string>{"pay"});
  ASSERT_EQ(paid.Effects.size(), 1u);
  EXPECT_EQ(paid.Effects[0].type, "transfer");
  EXPECT_EQ(paid.Effects[0].to, seller.Address());
  EXPECT_EQ(paid.Effects[0].amount, 600u);
  EXPECT_EQ(paid.State.balance, 400u);
  EXPECT_EQ(paid.State.approvals.at(buyer.Address()), 1'700'000'006);

  // The manual clause has no condition, so anyone's valid invoke fires it.
  ExecResult poked = MustRun(reg.Invoke(id, InvokeBy(outsider, id)));
  EXPECT_EQ(poked.Fired, std::vector<std::string>{"poke"});
  ASSERT_EQ(poked.Effects.size(), 1u);

  // Each run reported only its own effects; the state holds all of them, oldest first.
  auto st = reg.State(id);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Effects.size(), 3u);
  EXPECT_EQ(st->Effects[0], funded.Effects[0]);
  EXPECT_EQ(st->Effects[1], paid.Effects[0]);
  EXPECT_EQ(st->Effects[2], poked.Effects[0]);
  // The state returned by State is the one from the latest run.
  EXPECT_EQ(st->State, poked.State);
  // Light-time and oracle clauses never fire in the registry.
  EXPECT_FALSE(st->State.executed.contains("mars"));
  EXPECT_FALSE(st->State.executed.contains("feed"));
  // Paying out and invoking leave the status at "funded"; only funding changed it.
  EXPECT_EQ(reg.Get(id)->Status, "funded");
}

TEST_F(RegistryTest, RefusedRunsChangeNothing) {
  const Deployed d = MustDeploy(DealSpec());
  const std::string& id = d.ContractID;
  MustRun(reg.Fund(id, buyer.Address(), 1000));
  const auto before = reg.State(id);
  ASSERT_TRUE(before);

  // Zero is refused by the engine, as its "zelkvm:" prefix shows, before anything is stored.
  auto zero = reg.Fund(id, buyer.Address(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "zelkvm: fund amount must be positive");

  authsig::SignedAction tampered = ApproveBy(buyer, id);
  // Swapping one hex digit for another keeps the text valid hex, so this reaches the verify step
  // and fails as an invalid signature rather than a malformed one.
  tampered.Signature[10] = tampered.Signature[10] == 'a' ? 'b' : 'a';
  authsig::SignedAction foreign_key = ApproveBy(buyer, id);
  // A real public key that belongs to another wallet fails the key-to-address check.
  foreign_key.PubKey = outsider.PublicKeyHex();
  authsig::SignedAction bad_hex = ApproveBy(buyer, id);
  // "zz" is not hex, so decoding fails before any verification.
  bad_hex.Signature = "zz" + bad_hex.Signature.substr(2);
  struct Case {
    const char* name;
    authsig::SignedAction signed_action;
    bool invoke;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"approve text for invoke", ApproveBy(buyer, id), true, "authsig: action mismatch"},
      {"invoke text for approve", InvokeBy(buyer, id), false, "authsig: action mismatch"},
      {"other contract", ApproveBy(buyer, std::string(64, 'a')), false, "authsig: action mismatch"},
      {"tampered signature", tampered, false, "authsig: invalid signature"},
      {"key of another address", foreign_key, false, "authsig: public key does not match address"},
      {"malformed signature", bad_hex, false, "authsig: malformed signature"},
  };
  for (const Case& c : cases) {
    // Each case goes to Invoke or Approve as its flag says; every one must fail with its exact
    // message.
    auto r = c.invoke ? reg.Invoke(id, c.signed_action) : reg.Approve(id, c.signed_action);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }

  auto after = reg.State(id);
  ASSERT_TRUE(after);
  // Neither the zero fund nor any bad signature changed the state or added effects.
  EXPECT_EQ(after->State, before->State);
  EXPECT_EQ(after->Effects, before->Effects);
}

TEST_F(RegistryTest, UnknownContracts) {
  // The signature is signed over this missing id, so only the flipped character can cause the
  // error.
  const std::string missing(64, 'e');
  // The signature is judged before the lookup.
  authsig::SignedAction bad = ApproveBy(buyer, missing);
  bad.Signature[0] = bad.Signature[0] == 'a' ? 'b' : 'a';
  auto approve = reg.Approve(missing, bad);
  ASSERT_FALSE(approve);
  EXPECT_EQ(approve.error().message(), "authsig: invalid signature");

  // With valid signatures, and with Fund, which takes none, every call fails on the lookup
  // instead.
  for (auto r :
       {reg.Fund(missing, buyer.Address(), 5), reg.Approve(missing, ApproveBy(buyer, missing)),
        reg.Invoke(missing, InvokeBy(buyer, missing))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "contracts: contract not found");
  }
  EXPECT_FALSE(reg.Get(missing));
  EXPECT_FALSE(reg.State(missing));
}

// The id depends only on the compiled spec, so a later identical deploy finds the stored record
// and returns it: DeployedAt stays the first clock value, and the status and balance stay as
// funded.
TEST_F(RegistryTest, RedeployReturnsTheExistingContractUnchanged) {
  const Deployed first = MustDeploy(DealSpec());
  MustRun(reg.Fund(first.ContractID, buyer.Address(), 1000));
  const auto funded = reg.State(first.ContractID);
  ASSERT_TRUE(funded);

  now += 60'000;
  const Deployed again = MustDeploy(DealSpec());
  EXPECT_EQ(again.ContractID, first.ContractID);
  EXPECT_EQ(again.DeployedAt, first.DeployedAt);
  EXPECT_EQ(again.Status, "funded");
  auto st = reg.State(first.ContractID);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, funded->State);
  EXPECT_EQ(st->State.balance, 1000u);
  EXPECT_EQ(st->Effects, funded->Effects);
  EXPECT_EQ(reg.ListBy("").size(), 1u);
}

// Author matching is exact: case-sensitive, with no trimming. An empty author lists everything.
TEST_F(RegistryTest, ListByMatchesTheAuthorExactly) {
  const Deployed a = MustDeploy(DealSpec("one", "alice"));
  const Deployed b = MustDeploy(DealSpec("two", "Alice"));
  const Deployed c = MustDeploy(DealSpec("three", "bob"));
  // Sorted because the test does not rely on the order of the list.
  auto ids = [](const std::vector<Deployed>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.ContractID);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> all{a.ContractID, b.ContractID, c.ContractID};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(ids(reg.ListBy("")), all);
  EXPECT_EQ(ids(reg.ListBy("alice")), std::vector<std::string>{a.ContractID});
  EXPECT_EQ(ids(reg.ListBy("Alice")), std::vector<std::string>{b.ContractID});
  EXPECT_TRUE(reg.ListBy("carol").empty());
  EXPECT_TRUE(reg.ListBy("alice ").empty());
}

// Listings hand out the stored records themselves: a run that changes a record's status
// stores a new one (listings taken before keep theirs) and moves the version; a repeated
// deploy, a refused run or one that leaves the status as it was does not.
TEST_F(RegistryTest, SharedListingsFollowTheVersion) {
  // Taken before any deploy, so that the first deploy can be shown to move the version.
  const uint64_t empty = reg.Version();
  const Deployed d = MustDeploy(DealSpec("one", "alice"));
  MustDeploy(DealSpec("two", "bob"));
  const uint64_t deployed = reg.Version();
  EXPECT_NE(deployed, empty);
  const Listing before = reg.ListShared("alice");
  ASSERT_EQ(before.records.size(), 1u);
  EXPECT_EQ(before.version, deployed);
  // Every listing holds the same stored record, not a copy.
  for (const Listed& l : reg.ListShared("").records) {
    if (l.record->ContractID == d.ContractID) {
      EXPECT_EQ(l.record, before.records[0].record);
    }
  }
  // json_size is the length of the record's JSON text.
  EXPECT_EQ(before.records[0].json_size, ToJson(*before.records[0].record).size());

  std::vector<std::string> warnings;
  // A repeated deploy and a refused zero fund leave the version as it was.
  ASSERT_TRUE(reg.Deploy(DealSpec("one", "alice"), warnings).has_value());
  EXPECT_FALSE(reg.Fund(d.ContractID, "anyone", 0).has_value());
  EXPECT_EQ(reg.Version(), deployed);

  // The status changes from deployed to funded, so a new record is stored and the version moves;
  // the earlier listing still shows "deployed".
  MustRun(reg.Fund(d.ContractID, "anyone", 1000));
  const uint64_t funded = reg.Version();
  EXPECT_NE(funded, deployed);
  const Listing after = reg.ListShared("alice");
  EXPECT_EQ(after.version, funded);
  EXPECT_EQ(after.records[0].record->Status, "funded");
  EXPECT_EQ(after.records[0].json_size, ToJson(*after.records[0].record).size());
  EXPECT_EQ(before.records[0].record->Status, "deployed");

  // The status stays funded, so the version and the stored record pointer are both unchanged.
  MustRun(reg.Fund(d.ContractID, "anyone", 1));
  EXPECT_EQ(reg.Version(), funded);
  EXPECT_EQ(reg.ListShared("alice").records[0].record, after.records[0].record);
}

// Four threads each fund 3, 25 times, for 3 * 4 * 25 = 300. A lost update would show as a lower
// balance; the interleaved State reads run alongside the writes.
TEST_F(RegistryTest, ConcurrentFundsAreSerialised) {
  const Deployed d = MustDeploy(DealSpec());
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!reg.Fund(d.ContractID, buyer.Address(), 3)) ++failures;
        (void)reg.State(d.ContractID);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reg.State(d.ContractID)->State.balance, 3u * kThreads * kEach);
}

// The keys come out in a fixed order, deployedAt is the raw millisecond clock value, and bytecode
// and spec are nested objects.
TEST_F(RegistryTest, JsonForms) {
  const Deployed d = MustDeploy(DealSpec());
  base::JsonWriter w;
  WriteJson(w, d);
  ASSERT_FALSE(w.failed());
  auto parsed = nlohmann::ordered_json::parse(w.str());
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"contractId", "contractAddress", "name", "network", "author",
                                      "zelkscript", "bytecode", "spec", "deployedAt", "status"}));
  EXPECT_EQ(parsed["deployedAt"], now);
  EXPECT_EQ(parsed["bytecode"]["schema"], "zelkvm/0.1-preview");
  EXPECT_EQ(parsed["spec"]["name"], "Lamp deal");

  // Empty Effects and Fired vectors are written as null, not [], while empty maps are written as
  // {}.
  ExecResult empty;
  empty.State.contract_id = "c";
  empty.State.address = "a";
  empty.State.status = "deployed";
  empty.GasUsed = 7;
  base::JsonWriter w2;
  WriteJson(w2, empty);
  EXPECT_EQ(
      w2.str(),
      R"({"state":{"contractId":"c","address":"a","status":"deployed","balance":0,)"
      R"("approvals":{},"executed":{},"params":{}},"effects":null,"fired":null,"gasUsed":7})");

  ExecResult one = empty;
  one.Effects.push_back({"notify", "", 0, "hi <3", "x"});
  one.Fired = {"x"};
  base::JsonWriter w3;
  WriteJson(w3, one);
  EXPECT_NE(w3.str().find(R"("effects":[{"type":"notify","note":"hi \u003c3","clause":"x"}],)"
                          R"("fired":["x"],)"),
            std::string::npos)
      << w3.str();

  // An empty list of records or of effects is also written as null.
  base::JsonWriter w4;
  WriteJson(w4, std::vector<Deployed>{});
  EXPECT_EQ(w4.str(), "null");
  base::JsonWriter w5;
  WriteJson(w5, std::vector<zelkvm::Effect>{});
  EXPECT_EQ(w5.str(), "null");
}

}  // namespace
}  // namespace zelk::contracts
