/*
 * Tests the zelkmint "contract" command inside the test process, against fake nodes that answer
 * the RPC paths it calls. Contract() runs the program's dispatch with only this command registered
 * and captures its status and output. ContractCommandTest gets from SignerSuite a HOME folder
 * holding signer.json, written once per suite, and a clean environment for each test. Node()
 * answers "/account" with a fixed balance and nonce and records every posted transaction under
 * mu_, because the fake node's thread appends while the test thread reads through Posted().
 * Argument checks call runContract directly and compare the error values it returns, while the
 * other tests compare printed output and what the node received.
 */
#include "cli/contract_cmd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "cli/app.h"
#include "cli/client_fixture.h"
#include "cli/rpc.h"
#include "core/transaction.h"
#include "rpcclient/fake_node.h"
#include "wallet/keys.h"
#include "wallet/keystore.h"
#include "wallet/temp_dir.h"
#include "zelkscript/compile.h"
#include "zelkscript/templates.h"

namespace zelk::cli {
namespace {

using rpcclient::testing::FakeNode;
using rpcclient::testing::Json;
using rpcclient::testing::Request;
using rpcclient::testing::Response;

// Passed as the value of the multisig template's payee parameter; only its text is compared.
const char kSeller[] = "WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96";
// Sixty-four hex characters used as a contract id in operations and as the id that show looks up.
const char kContractId[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The program's dispatch with only this command, run in this process: its exit status and what
// it wrote. Flag errors end the process and are tested on the real program.
testing::Captured Contract(const std::vector<std::string>& args) {
  // Only "contract" is registered, and argv starts with the program name and then the command, as
  // on a real command line.
  const Command commands[] = {{"contract", runContract}};
  std::vector<std::string> argv = {"zelkmint", "contract"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The lambda captures by reference, which holds because CaptureHere runs it before returning.
  return testing::CaptureHere([&] { return Dispatch(commands, argv); });
}

// Naming itself as Suite gives this fixture its own static home_ and wallet_.
class ContractCommandTest : public testing::SignerSuite<ContractCommandTest> {
 protected:
  static void SetUpTestSuite() {
    // A fixed key makes every test sign as the same address; SetUpSigner returns false if the key
    // does not parse or the keystore is not saved.
    ASSERT_TRUE(SetUpSigner("5eed00005eed00005eed00005eed00005eed00005eed00005eed00005eed0000", "signer.json"));
  }

  void SetUp() override {
    // The base SetUp must run first so that HOME points at the suite folder for this test.
    SignerSuite::SetUp();
    keystore_ = home_->Join("signer.json");
  }

  // A node with one account whose "/tx" admits every transaction and keeps it.
  FakeNode::Handler Node() {
    // 900000000 flux is the 9 ZELK named in the insufficient-funds message; with nonce 7, the
    // first transaction takes 7, and each later one adds the number of pooled transactions.
    return testing::TxNode([] { return std::string("{\"balance\":900000000,\"nonce\":7}\n"); },
                           [this](const core::Transaction& tx) {
                             // keep runs on the fake node's thread, so posted_ is only touched
                             // under mu_.
                             std::lock_guard lock(mu_);
                             posted_.push_back(tx);
                           });
  }

  // Returns a copy so callers can inspect it without holding mu_ while the node may still append.
  std::vector<core::Transaction> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

  std::string keystore_;
  std::mutex mu_;
  std::vector<core::Transaction> posted_;
};

// milestone-escrow's parameters come out of Build in the order buyer, seller, arbiter, amount,
// deadline, all empty, as the first case shows.
TEST(ContractParams, Overrides) {
  struct Case {
    const char* text;
    std::vector<std::string> values;  // buyer, seller, arbiter, amount, deadline afterwards
  };
  const std::vector<Case> cases = {
      {"", {"", "", "", "", ""}},
      {"buyer=A", {"A", "", "", "", ""}},
      // An item without "=" is skipped; blanks around keys and values go; the later key wins.
      {"buyer, seller = B ,amount=1,amount= 2 ", {"", "B", "", "2", ""}},
      // Everything after the first "=" is the value, "=" included; an empty value is set.
      {"deadline=a=b=c,arbiter=", {"", "", "", "", "a=b=c"}},
      // Keys match exactly; unknown keys are ignored; white space beyond ASCII is stripped too.
      {"Buyer=X,nobody=Y,\u00a0seller\u3000=\tZ\n,,", {"", "Z", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Built fresh for each case so that overrides never carry over; the arguments are the author
    // and the creation time.
    zelkscript::ContractSpec spec = zelkscript::TemplateByID("milestone-escrow")->Build("Wauthor", 1);
    applyParamOverrides(spec, c.text);
    ASSERT_TRUE(spec.params.has_value());
    std::vector<std::string> got;
    for (const auto& p : *spec.params) got.push_back(p.value);
    EXPECT_EQ(got, c.values);
  }
  // A spec without a parameter list keeps none, because overrides never create one.
  zelkscript::ContractSpec bare;
  applyParamOverrides(bare, "a=b");
  EXPECT_FALSE(bare.params.has_value());
}

// runContract returns an error value here instead of printing it. The subcommand is matched
// case-sensitively, a leading flag is taken as the subcommand, and required flags are checked
// before the keystore is opened, so approve with a missing keystore still reports --id.
TEST_F(ContractCommandTest, RefusesMissingArguments) {
  const std::string missing = home_->Join("missing.json");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "usage: zelkmint contract <deploy|fund|approve|invoke|oracle|show> [flags]"},
      {{"Deploy"}, "unknown contract subcommand \"Deploy\""},
      {{"--id", "x"}, "unknown contract subcommand \"--id\""},
      {{"show"}, "--id is required"},
      {{"approve", "--keystore", missing}, "--id is required"},
      {{"invoke"}, "--id is required"},
      {{"fund", "--id", "x"}, "--id and --amount are required"},
      {{"fund", "--amount", "5"}, "--id and --amount are required"},
      {{"oracle", "--id", "x"}, "--id and --ref are required"},
      {{"oracle", "--ref", "r"}, "--id and --ref are required"},
  };
  for (const Case& c : cases) {
    // A missing value means refusal; the message text is compared whole.
    auto status = runContract(c.args);
    ASSERT_FALSE(status.has_value()) << c.want;
    EXPECT_EQ(status.error().message(), c.want);
  }
}

TEST_F(ContractCommandTest, OperationsSignAndSubmit) {
  FakeNode node(Node());
  struct Case {
    std::vector<std::string> args;
    std::string kind, id, ref;
    uint64_t amount;
    std::string line;  // the result line before the txid line
  };
  const std::string id = kContractId;
  const std::vector<Case> cases = {
      {{"fund", "--id", id, "--amount", "150000000"}, "fund", id, "", 150'000'000,
       "funded 150000000 flux to contract " + id + "\n  txid: "},
      {{"approve", "--id", id}, "approve", id, "", 0, "approve submitted for contract " + id + "\n  txid: "},
      {{"invoke", "--id", id, "--fee", "0"}, "invoke", id, "", 0, "invoke submitted for contract " + id + "\n  txid: "},
      {{"oracle", "--id", id, "--ref", "ship\"ped"}, "oracle", id, "ship\"ped", 0,
       "oracle feed \"ship\\\"ped\" fired for contract " + id + "\n  txid: "},
  };
  // The node pools what it takes: each operation takes the nonce after the one before.
  uint64_t nonce = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> args = c.args;
    // The node and keystore come after each case's own flags.
    args.insert(args.end(), {"--rpc", node.url(), "--keystore", keystore_});
    // Bracketing the run with the clock checks that the timestamp is taken while signing.
    const int64_t before = std::time(nullptr);
    auto run = Contract(args);
    const int64_t after = std::time(nullptr);
    ASSERT_EQ(run.status, 0) << run.err;
    auto posted = Posted();
    ASSERT_FALSE(posted.empty());
    const core::Transaction& tx = posted.back();
    // The printed txid must be the ID of the transaction the node received.
    EXPECT_EQ(run.out, c.line + tx.ID() + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(tx.from, wallet_->Address());
    EXPECT_EQ(tx.to, "");
    EXPECT_EQ(tx.amount, c.amount);
    // The default fee is 10000 flux; only the invoke case passes --fee 0.
    EXPECT_EQ(tx.fee, c.kind == "invoke" ? 0u : 10'000u);
    // Expected nonces run 7, 8, 9, 10, because each earlier transaction sits in the pool.
    EXPECT_EQ(tx.nonce, nonce++);
    EXPECT_GE(tx.timestamp, before);
    EXPECT_LE(tx.timestamp, after);
    ASSERT_TRUE(tx.op.has_value());
    EXPECT_EQ(tx.op->kind, c.kind);
    EXPECT_EQ(tx.op->contract_id, c.id);
    EXPECT_EQ(tx.op->ref, c.ref);
    // Only deploy carries a specification.
    EXPECT_FALSE(tx.op->spec.has_value());
    // The node admits without checking, so the signature is checked here.
    EXPECT_TRUE(tx.Verify().has_value()) << tx.Verify().error().message();
  }
  // Each operation read the pool and the account, then posted once.
  auto requests = node.requests();
  // Four operations with three requests each make 12 requests, always in the order pool, account,
  // post.
  ASSERT_EQ(requests.size(), 3 * cases.size());
  for (size_t i = 0; i < requests.size(); i += 3) {
    EXPECT_EQ(requests[i].target, "/mempool");
    EXPECT_EQ(requests[i + 1].target, "/account?address=" + wallet_->Address());
    EXPECT_EQ(requests[i + 2].target, "/tx");
  }
}

TEST_F(ContractCommandTest, DeployBuildsTheTemplateSpecification) {
  FakeNode node(Node());
  const int64_t before = std::time(nullptr);
  // The trailing slash on --rpc must still reach "/tx", and --id is ignored for deploy. In the
  // parameters, "signerC" has no "=" and is skipped, "nobody" is unknown, and " 2500 " is trimmed.
  auto run = Contract({"deploy", "--rpc", node.url() + "/", "--keystore", keystore_, "--id", "ignored", "--template",
                       "multisig-treasury", "--params",
                       std::string("payee=") + kSeller + ", amount = 2500 ,signerC,nobody=1"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  const core::Transaction& tx = posted[0];
  ASSERT_TRUE(tx.op && tx.op->spec);
  EXPECT_EQ(tx.op->kind, "deploy");
  EXPECT_EQ(tx.op->contract_id, "");
  EXPECT_EQ(tx.amount, 0u);
  EXPECT_EQ(tx.to, "");
  EXPECT_TRUE(tx.Verify().has_value());

  // The template, authored by the signer now, with the overrides applied.
  const zelkscript::ContractSpec& spec = *tx.op->spec;
  // Rebuilding with the signer's address and the transaction's own created_at must give an equal
  // spec once payee (index 3) and amount (index 4) are set.
  EXPECT_GE(spec.created_at, before);
  zelkscript::ContractSpec want = zelkscript::TemplateByID("multisig-treasury")->Build(wallet_->Address(), spec.created_at);
  (*want.params)[3].value = kSeller;
  (*want.params)[4].value = "2500";
  EXPECT_EQ(spec, want);

  // The expected id and address come from compiling the expected spec locally.
  auto compiled = zelkscript::Compile(want);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(run.out, "deploying contract\n  id      : " + compiled->contract_id + "\n  address : " +
                         compiled->contract_address + "\n  txid    : " + tx.ID() + "\n");
  EXPECT_EQ(node.requests().back().target, "/tx");
}

// Every case fails before any RPC: the wallet loads first, then the template and the fee are
// checked.
TEST_F(ContractCommandTest, FailuresInOrder) {
  FakeNode node(Node());
  const std::string missing = home_->Join("missing.json");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the error line, or its start when it ends with "*"
  };
  const std::vector<Case> cases = {
      // The wallet is opened before the fee or the template is looked at.
      {{"fund", "--id", "x", "--amount", "1", "--keystore", missing, "--fee", "abc"}, "error: wallet: load: *"},
      {{"deploy", "--keystore", missing, "--template", "nope"}, "error: wallet: load: *"},
      {{"deploy", "--keystore", keystore_, "--template", "nope"}, "error: unknown template \"nope\""},
      {{"deploy", "--keystore", keystore_, "--fee", "1.123456789"}, "error: amount has more than 8 decimal places"},
      {{"fund", "--id", "x", "--amount", "1", "--keystore", keystore_, "--fee", "abc"}, "error: invalid amount \"abc\""},
      {{"approve", "--id", "x", "--keystore", keystore_, "--fee", "-1"}, "error: invalid amount \"-1\""},
      {{"invoke", "--id", "x", "--keystore", keystore_, "--fee", "1e3"}, "error: invalid amount \"1e3\""},
      {{"oracle", "--id", "x", "--ref", "r", "--keystore", keystore_, "--fee", ""}, "error: invalid amount \"\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--rpc", node.url()});
    auto run = Contract(args);
    EXPECT_EQ(run.status, 1) << c.want;
    EXPECT_EQ(run.out, "");
    // A trailing "*" marks a prefix match; the rest of the load error is not fixed here.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(run.err.starts_with(c.want.substr(0, c.want.size() - 1))) << run.err;
    } else {
      EXPECT_EQ(run.err, c.want + "\n");
    }
  }
  // Nothing reached the node.
  EXPECT_TRUE(node.requests().empty());
}

// The node holds 9 ZELK; a funding already pooled holds back its amount and fee.
TEST_F(ContractCommandTest, OperationsBeyondWhatThePoolLeavesAreRefused) {
  FakeNode node(Node());
  const std::vector<std::string> at = {"--rpc", node.url(), "--keystore", keystore_};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), at.begin(), at.end());
    return args;
  };
  // The first funding pools 500000000 plus the 10000 fee, which is 5.0001 ZELK.
  ASSERT_EQ(Contract(with({"fund", "--id", kContractId, "--amount", "500000000"})).status, 0);
  // A second funding needs another 5.0001 ZELK, 10.0002 in all, more than the 9 held, so it is
  // refused.
  auto again = Contract(with({"fund", "--id", kContractId, "--amount", "500000000"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: insufficient funds: have 9.00000000 ZELK, need 5.00010000 ZELK on top of 5.00010000 "
                       "ZELK pending in 1 pooled transaction\n");
  EXPECT_EQ(again.out, "");
  // The refused funding was never posted.
  EXPECT_EQ(Posted().size(), 1u);
  // An approval costs only its fee, which what is left covers.
  EXPECT_EQ(Contract(with({"approve", "--id", kContractId})).status, 0);
  ASSERT_EQ(Posted().size(), 2u);
  EXPECT_EQ(Posted().back().nonce, 8u);
}

TEST_F(ContractCommandTest, NodeFailuresComeBackUnchanged) {
  // The node's error text is passed through with "fetch account: rpc: " in front.
  FakeNode no_account([](const Request&) { return Json(400, "{\"error\":\"missing address parameter\"}\n"); });
  auto account = Contract({"approve", "--id", "x", "--rpc", no_account.url(), "--keystore", keystore_});
  EXPECT_EQ(account.status, 1);
  EXPECT_EQ(account.err, "error: fetch account: rpc: missing address parameter\n");

  FakeNode refusing([](const Request& r) {
    if (r.path == "/account") return Json(200, "{\"balance\":0,\"nonce\":0}\n");
    if (r.path == "/mempool") return Json(200, "{\"size\":0,\"transactions\":[]}\n");
    return Json(400, "{\"error\":\"core: unknown contract\"}\n");
  });
  // The node refuses only the post; three requests show it was sent once, with no retry.
  auto refused = Contract({"fund", "--id", "x", "--amount", "1", "--rpc", refusing.url(), "--keystore", keystore_});
  EXPECT_EQ(refused.err, "error: rpc: core: unknown contract\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refusing.requests().size(), 3u);

  // A negative nonce fails to decode, and /account is the last request, so nothing was posted.
  FakeNode negative([](const Request&) { return Json(200, "{\"balance\":5,\"nonce\":-1}\n"); });
  auto bad = Contract({"invoke", "--id", "x", "--rpc", negative.url(), "--keystore", keystore_});
  EXPECT_TRUE(bad.err.starts_with("error: fetch account: json: ")) << bad.err;
  EXPECT_EQ(negative.requests().back().path, "/account");
}

// Integers past 2^53 and up to 2^64 - 1 come out exactly as sent; members are sorted at every
// level; "<>&" are escaped; floats take Go's shortest form.
constexpr char kRecordReply[] =
    R"({"vm":{"status":"funded","balance":9007199254740993,"params":{"note":"<a&b>","amount":"5"},)"
    R"("approvals":{},"executed":{"release":true}},"fundedAt":18446744073709551615,"compiled":)"
    R"({"contractId":"abc","warnings":null,"list":[1,-9007199254740993,[],0.000001,1e21]},"oracleFired":null})"
    "\n";
// Output is indented by two spaces, keeps empty {} and [] inline and ends with a newline.
constexpr char kRecordShown[] = R"({
  "compiled": {
    "contractId": "abc",
    "list": [
      1,
      -9007199254740993,
      [],
      0.000001,
      1e+21
    ],
    "warnings": null
  },
  "fundedAt": 18446744073709551615,
  "oracleFired": null,
  "vm": {
    "approvals": {},
    "balance": 9007199254740993,
    "executed": {
      "release": true
    },
    "params": {
      "amount": "5",
      "note": "\u003ca\u0026b\u003e"
    },
    "status": "funded"
  }
}
)";

TEST_F(ContractCommandTest, ShowWritesTheRecordExactly) {
  FakeNode node([](const Request& r) {
    // Only the exact id query gets the record; every other request gets the not-deployed error.
    if (r.path == "/chain/contract" && r.query == std::string("id=") + kContractId) return Json(200, kRecordReply);
    return Json(404, "{\"error\":\"contract not deployed on-chain\"}\n");
  });
  // No wallet is opened: the keystore named here does not exist.
  auto run = Contract({"show", "--id", kContractId, "--rpc", node.url() + "/", "--keystore", home_->Join("missing")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kRecordShown);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(node.only().Has("authorization"));

  // The id is query-encoded: the space becomes "+" and "&" becomes "%26".
  auto missing = Contract({"show", "--id", "a b&c", "--rpc", node.url()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: rpc: contract not deployed on-chain\n");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(node.requests().back().target, "/chain/contract?id=a+b%26c");
}

TEST_F(ContractCommandTest, ShowSendsTheTokenAndReportsOddReplies) {
  FakeNode node([](const Request& r) {
    if (r.Header("authorization") != "Bearer sesame") return Json(401, "{\"error\":\"unauthorized\"}\n");
    if (r.query == "id=null") return Json(200, "null\n");
    if (r.query == "id=list") return Json(200, "[1]\n");
    if (r.query == "id=huge") return Json(200, "{\"a\":1e999}\n");
    return Response{404, "404 page not found\n", "text/plain; charset=utf-8"};
  });
  const std::string unauthorized =
      "error: rpc: unauthorized; pass the node's token with --rpc-token or ZELK_RPC_TOKEN\n";
  // Without a token the 401 reply gets the hint about --rpc-token and ZELK_RPC_TOKEN.
  EXPECT_EQ(Contract({"show", "--id", "null", "--rpc", node.url()}).err, unauthorized);
  // Setting the token here cannot leak into other tests, because ScopedHome unsets it on teardown.
  setenv(kRpcTokenEnv, "sesame", 1);
  auto null_record = Contract({"show", "--id", "null", "--rpc", node.url()});
  EXPECT_EQ(null_record.status, 0) << null_record.err;
  EXPECT_EQ(null_record.out, "null\n");
  // The flag wins over the environment.
  EXPECT_EQ(Contract({"show", "--id", "null", "--rpc", node.url(), "--rpc-token", "other"}).err, unauthorized);
  auto list = Contract({"show", "--id", "list", "--rpc", node.url()});
  EXPECT_EQ(list.status, 1);
  // An array cannot be decoded as the contract record.
  EXPECT_TRUE(list.err.starts_with("error: json: cannot unmarshal array into ")) << list.err;
  // 1e999 is outside the double range, so decoding fails and nothing is printed.
  auto huge = Contract({"show", "--id", "huge", "--rpc", node.url()});
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.out, "");
  // A 404 that is not JSON is reported by its status alone.
  EXPECT_EQ(Contract({"show", "--id", "other", "--rpc", node.url()}).err, "error: rpc: status 404\n");
  // A token that would break the header line is refused before anything is sent.
  const size_t before = node.requests().size();
  // A CR LF in the token would start a new header line; the unchanged request count shows nothing
  // was sent.
  setenv(kRpcTokenEnv, "bad\r\nX-Injected: 1", 1);
  auto injected = Contract({"show", "--id", "null", "--rpc", node.url()});
  EXPECT_EQ(injected.status, 1);
  EXPECT_EQ(node.requests().size(), before);
}

}  // namespace
}  // namespace zelk::cli
