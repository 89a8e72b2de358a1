/*
 * Tests the balance, send, status and info commands in this process against a FakeNode HTTP stub.
 * One signing wallet is set up for the whole suite, both as a keystore file and inside a wallet
 * store. Each test builds a node whose handler serves account_body_ and records the last posted
 * transaction in posted_. Capture runs a command and keeps its Status and stdout, and ErrorOf maps
 * success to "". The tests check request targets and order, local refusals that send nothing,
 * nonce and pending-balance accounting over the mempool, hints on RPC errors, and status
 * formatting.
 */
#include "cli/client_cmds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "cli/client_fixture.h"
#include "cli/rpc.h"
#include "cli/signer.h"
#include "core/genesis.h"
#include "core/transaction.h"
#include "rpcclient/fake_node.h"
#include "wallet/keys.h"
#include "wallet/keystore.h"
#include "wallet/store.h"
#include "wallet/temp_dir.h"

namespace zelk::cli {
namespace {

using rpcclient::testing::FakeNode;
using rpcclient::testing::Json;
using rpcclient::testing::Request;
using rpcclient::testing::Response;

// A well-formed address used as the payee and as the address queried by balance; it also appears
// among the genesis rows in the info test.
const char kRecipient[] = "WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96";

struct Outcome {
  base::Status status;
  std::string out;
};

// Runs the command in this process: its status and standard output.
Outcome Capture(base::Status (*command)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  // The status is stored from inside the callback, so it is kept next to the captured output.
  Outcome run;
  run.out = testing::CaptureHere([&] {
              run.status = command(args);
              return 0;
            }).out;
  return run;
}

// Mapping success to "" lets each check compare a single string whether the command passed or
// failed.
std::string ErrorOf(const Outcome& run) { return run.status ? "" : run.status.error().message(); }

class ClientCommandsTest : public testing::SignerSuite<ClientCommandsTest> {
 protected:
  static void SetUpTestSuite() {
    // The wallet made here is also saved under the name later given to --wallet. As the store's
    // only wallet it also serves as the default when no name is given.
    ASSERT_TRUE(SetUpSigner("c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00", "alice.json"));
    auto store = wallet::OpenStore(home_->Join("store"));
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->Save("alice", *wallet_, "").has_value());
  }

  // Only the paths are rebuilt for each test; the files behind them are created once in
  // SetUpTestSuite.
  void SetUp() override {
    SignerSuite::SetUp();
    store_dir_ = home_->Join("store");
    keystore_ = home_->Join("alice.json");
  }

  // A node holding one account; "/tx" admits every transaction and keeps the last one.
  FakeNode::Handler Node() {
    // Both lambdas read and write members when a request arrives, so a test can change
    // account_body_ before building the node and read posted_ afterwards.
    return testing::TxNode([this] { return account_body_; }, [this](const core::Transaction& tx) { posted_ = tx; });
  }

  std::vector<std::string> SendArgs(const FakeNode& node, const std::string& amount) {
    return {"--rpc", node.url(), "--keystore", keystore_, "--to", kRecipient, "--amount", amount};
  }

  std::string store_dir_;
  std::string keystore_;
  // 150,000,000 flux is 1.5 coins, which matches the "1.50000000 ZELK" expected in the balance
  // output.
  std::string account_body_ = "{\"balance\":150000000,\"nonce\":3}\n";
  core::Transaction posted_;
};

TEST_F(ClientCommandsTest, BalanceOfGivenAddress) {
  FakeNode node(Node());
  Outcome run = Capture(runBalance, {"--rpc", node.url(), kRecipient});
  ASSERT_TRUE(run.status) << ErrorOf(run);
  EXPECT_EQ(run.out, std::string("address : ") + kRecipient + "\nbalance : 1.50000000 ZELK\nnonce   : 3\n");
  // The given address goes straight into the query string, in a single request.
  EXPECT_EQ(node.only().target, std::string("/account?address=") + kRecipient);
}

TEST_F(ClientCommandsTest, BalanceOfSelectedWallet) {
  FakeNode node(Node());
  for (const auto& selection : std::vector<std::vector<std::string>>{
           {"--walletdir", store_dir_, "--wallet", "alice"},
           {"--walletdir", store_dir_},  // the store's default
           {"--keystore", keystore_},
       }) {
    std::vector<std::string> args = {"--rpc", node.url()};
    args.insert(args.end(), selection.begin(), selection.end());
    Outcome run = Capture(runBalance, args);
    ASSERT_TRUE(run.status) << ErrorOf(run);
    EXPECT_EQ(run.out, "address : " + wallet_->Address() + "\nbalance : 1.50000000 ZELK\nnonce   : 3\n");
  }
}

TEST_F(ClientCommandsTest, BalanceFailures) {
  FakeNode node(Node());
  std::string empty_dir = home_->Join("empty");
  // The store's own error is computed here, so the check below tests only the "no address given
  // and " prefix.
  auto why = resolveAddress(empty_dir, "", "");
  ASSERT_FALSE(why.has_value());
  Outcome none = Capture(runBalance, {"--rpc", node.url(), "--walletdir", empty_dir});
  EXPECT_EQ(ErrorOf(none), "no address given and " + why.error().message());

  Outcome unknown = Capture(runBalance, {"--rpc", node.url(), "--walletdir", store_dir_, "--wallet", "bob"});
  EXPECT_TRUE(ErrorOf(unknown).starts_with("no address given and wallet \"bob\" not found")) << ErrorOf(unknown);

  Outcome bad = Capture(runBalance, {"--rpc", node.url(), "Wnot\tan address"});
  EXPECT_EQ(ErrorOf(bad), "invalid address \"Wnot\\tan address\"");
  // None of the failing cases above reached the node. The malformed address is rejected before any
  // request.
  EXPECT_TRUE(node.requests().empty());

  FakeNode gate(
      [](const Request&) { return Response{401, "{\"error\":\"unauthorized\"}\n", "text/plain; charset=utf-8"}; });
  Outcome refused = Capture(runBalance, {"--rpc", gate.url(), kRecipient});
  EXPECT_EQ(ErrorOf(refused), "rpc: unauthorized; pass the node's token with --rpc-token or ZELK_RPC_TOKEN");
  EXPECT_EQ(refused.out, "");
}

TEST_F(ClientCommandsTest, TokenFromFlagElseEnvironment) {
  FakeNode node(Node());
  ASSERT_TRUE(Capture(runBalance, {"--rpc", node.url(), kRecipient}).status);
  // The first call ran before the variable was set, so it sent no header. Below, the flag takes
  // precedence over the environment.
  setenv(kRpcTokenEnv, "from-env", 1);
  ASSERT_TRUE(Capture(runBalance, {"--rpc", node.url(), kRecipient}).status);
  ASSERT_TRUE(Capture(runBalance, {"--rpc", node.url(), "--rpc-token", "from-flag", kRecipient}).status);
  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].Has("authorization"));
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer from-env");
  EXPECT_EQ(requests[2].Header("authorization"), "Bearer from-flag");
}

TEST_F(ClientCommandsTest, HelpAndBadFlagsNeverShowTheEnvironmentToken) {
  for (const char* arg : {"-h", "--nope"}) {
    // This runs in a child because help and flag errors end the process with status 0 or 2, and
    // the setenv stays in the child.
    auto c = testing::RunInChild([&] {
      setenv(kRpcTokenEnv, "topsecret-token", 1);
      (void)runStatus({arg});
    });
    EXPECT_EQ(c.status, std::string(arg) == "-h" ? 0 : 2) << arg;
    // The help text must name the flag but never print the environment value as its default.
    EXPECT_NE(c.err.find("-rpc-token"), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("topsecret"), std::string::npos) << c.err;
  }
}

TEST_F(ClientCommandsTest, SendSignsAndPostsPayment) {
  // 12.5 coins is 1,250,000,000 flux; adding the default fee of 10,000 gives 1,250,010,000.
  account_body_ = "{\"balance\":1250010000,\"nonce\":5}\n";  // exactly amount plus the default fee
  FakeNode node(Node());
  int64_t before = std::time(nullptr);
  Outcome run = Capture(runSend, SendArgs(node, "12.5"));
  int64_t after = std::time(nullptr);
  ASSERT_TRUE(run.status) << ErrorOf(run);
  EXPECT_EQ(run.out, std::string("sent 12.50000000 ZELK to ") + kRecipient + "\nfee  : 0.00010000 ZELK\ntxid : " +
                         posted_.ID() + "\n");
  EXPECT_EQ(posted_.from, wallet_->Address());
  EXPECT_EQ(posted_.to, kRecipient);
  EXPECT_EQ(posted_.amount, 1'250'000'000u);
  EXPECT_EQ(posted_.fee, 10'000u);
  EXPECT_EQ(posted_.nonce, 5u);
  EXPECT_GE(posted_.timestamp, before);
  EXPECT_LE(posted_.timestamp, after);
  EXPECT_FALSE(posted_.op.has_value());
  EXPECT_EQ(posted_.pub_key, wallet_->PublicKeyHex());
  EXPECT_TRUE(posted_.Verify().has_value());
  auto requests = node.requests();
  // Requests go in a fixed order: pool contents first, then the ledger account, then the post.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/mempool");
  EXPECT_EQ(requests[1].target, "/account?address=" + wallet_->Address());
  EXPECT_EQ(requests[2].target, "/tx");
}

TEST_F(ClientCommandsTest, SendWithStoreWalletAndZeroFee) {
  FakeNode node(Node());
  // A trailing slash on --rpc still yields the target "/tx" for the post.
  Outcome run = Capture(runSend, {"--rpc", node.url() + "/", "--walletdir", store_dir_, "--wallet", "alice", "--to",
                              kRecipient, "--amount", "1.5", "--fee", "0"});
  ASSERT_TRUE(run.status) << ErrorOf(run);
  // A zero fee is accepted, and the nonce 3 comes straight from the default account body.
  EXPECT_EQ(posted_.fee, 0u);
  EXPECT_EQ(posted_.nonce, 3u);
  EXPECT_EQ(node.requests().back().target, "/tx");
  EXPECT_EQ(node.requests().back().method, "POST");
}

TEST_F(ClientCommandsTest, SendRefusesLocally) {
  // This balance is one flux short of 12.5 coins plus the default fee.
  account_body_ = "{\"balance\":1250009999,\"nonce\":5}\n";
  FakeNode node(Node());
  std::string missing_keystore = home_->Join("missing.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // the error, or its start when it ends with "*"
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"no --to", {"--rpc", node.url(), "--keystore", keystore_, "--amount", "1"}, "--to and --amount are required", 0},
      {"no --amount", {"--rpc", node.url(), "--keystore", keystore_, "--to", kRecipient},
       "--to and --amount are required", 0},
      // The recipient is checked before the wallet is opened.
      {"bad recipient", {"--keystore", missing_keystore, "--to", "W123", "--amount", "1"},
       "invalid recipient address \"W123\"", 0},
      // The amount is read only after the wallet has been opened.
      {"amount after wallet", {"--keystore", missing_keystore, "--to", kRecipient, "--amount", "abc"}, "wallet: load: *", 0},
      {"bad amount", {"--rpc", node.url(), "--keystore", keystore_, "--to", kRecipient, "--amount", "1e3"},
       "invalid amount \"1e3\"", 0},
      {"bad fee", {"--rpc", node.url(), "--keystore", keystore_, "--to", kRecipient, "--amount", "1", "--fee", "-1"},
       "invalid amount \"-1\"", 0},
      {"unknown wallet", {"--rpc", node.url(), "--walletdir", store_dir_, "--wallet", "bob", "--to", kRecipient,
                          "--amount", "1"},
       "wallet \"bob\" not found*", 0},
      {"one flux short", SendArgs(node, "12.5"), "insufficient funds: have 12.50009999 ZELK, need 12.50010000 ZELK", 2},
      {"sum overflows", {"--rpc", node.url(), "--keystore", keystore_, "--to", kRecipient, "--amount",
                         "184467440737.09551615", "--fee", "0.00000001"},
       "amount + fee overflows", 2},
  };
  // The node is shared across all cases, so the expected request count is cumulative. Local
  // refusals add 0, and funds checks add 2 for the pool and account fetches.
  size_t seen = 0;
  for (const Case& c : cases) {
    Outcome run = Capture(runSend, c.args);
    std::string error = ErrorOf(run);
    ASSERT_FALSE(run.status) << c.name;
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(error.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.want) << c.name;
    }
    EXPECT_EQ(run.out, "") << c.name;
    seen += c.requests;
    EXPECT_EQ(node.requests().size(), seen) << c.name;
  }
  // No case may ever post a transaction.
  for (const Request& r : node.requests()) EXPECT_NE(r.path, "/tx");
}

TEST_F(ClientCommandsTest, SendReportsNodeFailures) {
  // Every path returns 400, so the first fetch fails, and the error is wrapped under "fetch sender
  // account".
  FakeNode down([](const Request&) { return Json(400, "{\"error\":\"missing address parameter\"}\n"); });
  Outcome account = Capture(runSend, SendArgs(down, "1"));
  EXPECT_EQ(ErrorOf(account), "fetch sender account: rpc: missing address parameter");

  FakeNode refusing([](const Request& r) {
    if (r.path == "/account") return Json(200, "{\"balance\":500000000,\"nonce\":0}\n");
    if (r.path == "/mempool") return Json(200, "{\"size\":0,\"transactions\":[]}\n");
    return Json(400, "{\"error\":\"core: nonce too low\"}\n");
  });
  Outcome submit = Capture(runSend, SendArgs(refusing, "1"));
  // A refusal of the post itself is not wrapped, unlike the fetch errors above.
  EXPECT_EQ(ErrorOf(submit), "rpc: core: nonce too low");
  EXPECT_EQ(submit.out, "");

  // A negative balance fails JSON decoding, and the last request is the account fetch, so nothing
  // is posted.
  FakeNode negative([](const Request&) { return Json(200, "{\"balance\":-5,\"nonce\":0}\n"); });
  Outcome bad = Capture(runSend, SendArgs(negative, "1"));
  EXPECT_TRUE(ErrorOf(bad).starts_with("fetch sender account: json: ")) << ErrorOf(bad);
  EXPECT_EQ(negative.requests().back().path, "/account");
}

// The account body stays at nonce 3, so the rising nonces can come only from earlier payments that
// the node reports as pooled.
TEST_F(ClientCommandsTest, PaymentsBeforeTheNextBlockTakeTheNextNonces) {
  FakeNode node(Node());
  std::vector<uint64_t> nonces;
  for (const char* amount : {"0.1", "0.2", "0.3"}) {
    Outcome run = Capture(runSend, SendArgs(node, amount));
    ASSERT_TRUE(run.status) << ErrorOf(run);
    nonces.push_back(posted_.nonce);
  }
  EXPECT_EQ(nonces, (std::vector<uint64_t>{3, 4, 5}));
}

// The ledger is not charged until a block takes a payment: what the sender's pooled ones
// will spend first is held back, to the flux.
TEST_F(ClientCommandsTest, PaymentsBeyondWhatThePoolLeavesAreRefused) {
  // Tracing with 3 coins and a 0.0001 fee: the first 2 pends 2.0001. A second 2 would need 4.0002
  // in total, so it is refused. Then 0.5 raises pending to 2.5002. Next, 0.4998 would need 3.0001
  // and is refused, while 0.4997 brings the total to exactly 3.0000 and is accepted.
  account_body_ = "{\"balance\":300000000,\"nonce\":0}\n";
  FakeNode node(Node());
  struct Case {
    const char* amount;
    std::string want;  // the error, or empty
    uint64_t nonce;    // of the posted payment
  };
  const std::vector<Case> cases = {
      {"2", "", 0},
      {"2", "insufficient funds: have 3.00000000 ZELK, need 2.00010000 ZELK on top of 2.00010000 ZELK pending in 1 "
            "pooled transaction", 0},
      {"0.5", "", 1},
      {"0.4998", "insufficient funds: have 3.00000000 ZELK, need 0.49990000 ZELK on top of 2.50020000 ZELK pending "
                 "in 2 pooled transactions", 1},
      {"0.4997", "", 2},
  };
  size_t posts = 0;
  for (const Case& c : cases) {
    Outcome run = Capture(runSend, SendArgs(node, c.amount));
    EXPECT_EQ(ErrorOf(run), c.want) << c.amount;
    if (c.want.empty()) {
      ++posts;
      EXPECT_TRUE(run.out.starts_with("sent ")) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
    // A refused payment leaves posted_ untouched, so the nonce still shows the last accepted post.
    EXPECT_EQ(posted_.nonce, c.nonce) << c.amount;
    size_t seen = 0;
    for (const Request& r : node.requests()) seen += r.path == "/tx";
    EXPECT_EQ(seen, posts) << c.amount;
  }
}

TEST_F(ClientCommandsTest, SenderNonceSkipsWhatThePoolHolds) {
  auto pooled = [&](uint64_t nonce, const wallet::Wallet& from) {
    core::Transaction tx;
    tx.from = from.Address();
    tx.to = kRecipient;
    tx.amount = 1;
    tx.nonce = nonce;
    EXPECT_TRUE(tx.Sign(from).has_value());
    return core::ToJson(tx);
  };
  // A second wallet with a different key; its pooled transactions must be ignored.
  auto other = wallet::FromPrivateKeyHex(std::string(63, '0') + "5");
  ASSERT_TRUE(other.has_value());
  struct Case {
    std::vector<std::string> pool;
    uint64_t want;
    uint64_t pending;  // transactions, each spending 1 flux
  };
  // The ledger is at nonce 3: a pooled 2 is stale, a gap is filled first, another sender's
  // transactions count for nothing. Only those before the chosen nonce are pending.
  const std::vector<Case> cases = {
      {{}, 3, 0},
      {{pooled(3, *wallet_), pooled(4, *wallet_)}, 5, 2},
      {{pooled(5, *wallet_), pooled(2, *wallet_), pooled(3, *wallet_), pooled(4, *other)}, 4, 1},
      {{pooled(4, *wallet_)}, 3, 0},
  };
  // In case three, pooled 2 is stale, 3 is taken and 4 belongs to the other sender, so 4 is chosen
  // with one pending. In case four, the gap at 3 is chosen, and the later 4 is not pending.
  for (const Case& c : cases) {
    std::string list;
    for (const std::string& tx : c.pool) list += (list.empty() ? "" : ",") + tx;
    FakeNode node([&](const Request& r) {
      if (r.path == "/mempool") return Json(200, "{\"size\":1,\"transactions\":[" + list + "]}\n");
      return Json(200, account_body_);
    });
    auto account = senderAccount(rpcclient::New(node.url()), wallet_->Address());
    ASSERT_TRUE(account.has_value()) << account.error().message();
    EXPECT_EQ(account->nonce, c.want) << list;
    // The ledger balance is reported as fetched; pooled spending is held in pending instead.
    EXPECT_EQ(account->balance, 150'000'000u);
    EXPECT_EQ(account->pending_txs, c.pending) << list;
    EXPECT_EQ(account->pending, c.pending) << list;
  }
}

TEST_F(ClientCommandsTest, RefusalsSayWhatToDo) {
  const std::string hint = "; pass the node's token with --rpc-token or ZELK_RPC_TOKEN";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rpc: unauthorized", "rpc: unauthorized" + hint},
      {"fetch sender account: rpc: unauthorized", "fetch sender account: rpc: unauthorized" + hint},
      {"rpc: core: transaction with nonce 7 of this sender is already pooled; a replacement pays a fee of at least "
       "11000",
       "rpc: core: transaction with nonce 7 of this sender is already pooled; a replacement pays a fee of at least "
       "0.00011000 ZELK"},
      {"rpc: a replacement pays a fee of at least 1x", "rpc: a replacement pays a fee of at least 1x"},
      {"rpc: unauthorized access", "rpc: unauthorized access"},
      {"rpc: core: insufficient funds", "rpc: core: insufficient funds"},
  };
  // The hint is added only when the message ends in exactly "unauthorized". A replacement fee is
  // rewritten from flux to coins only when it is a plain number, so 11000 becomes "0.00011000
  // ZELK" and "1x" is left alone.
  for (const auto& [given, want] : cases) EXPECT_EQ(explainRpcError(base::Error(given)).message(), want);

  // As the commands show it.
  FakeNode gate(
      [](const Request&) { return Response{401, "{\"error\":\"unauthorized\"}\n", "text/plain; charset=utf-8"}; });
  EXPECT_EQ(ErrorOf(Capture(runStatus, {"--rpc", gate.url()})), "rpc: unauthorized" + hint);
  EXPECT_EQ(ErrorOf(Capture(runSend, SendArgs(gate, "1"))), "fetch sender account: rpc: unauthorized" + hint);
  FakeNode pooled([](const Request& r) {
    if (r.path == "/tx") {
      return Json(400, "{\"error\":\"core: transaction with nonce 3 of this sender is already pooled; a replacement "
                       "pays a fee of at least 11000\"}\n");
    }
    if (r.path == "/mempool") return Json(200, "{\"size\":0,\"transactions\":[]}\n");
    return Json(200, "{\"balance\":500000000,\"nonce\":3}\n");
  });
  EXPECT_EQ(ErrorOf(Capture(runSend, SendArgs(pooled, "1"))),
            "rpc: core: transaction with nonce 3 of this sender is already pooled; a replacement pays a fee of at "
            "least 0.00011000 ZELK");
}

// The numbers are spliced in as raw JSON text, so out-of-range and exponent forms reach the
// decoder unchanged.
std::string StatusBody(const std::string& height, const std::string& bits, const std::string& reward) {
  return "{\"coin\":\"ZelkMint\",\"ticker\":\"ZELK\",\"height\":" + height +
         ",\"tip_hash\":\"00000a1b\",\"difficulty_bits\":" + bits +
         ",\"peers\":3,\"mempool_size\":12,\"next_block_reward\":" + reward + ",\"mining\":false,\"hashes\":0}\n";
}

TEST_F(ClientCommandsTest, StatusOutput) {
  struct Case {
    std::string height, bits, reward;
    std::string height_text, bits_text, reward_text;
  };
  // Height is printed as a float in the shortest form, so 1000000 becomes "1e+06" while 999999
  // stays. Bits print in hex (520159231 is 0x1f00ffff), and the reward prints in coins.
  const std::vector<Case> cases = {
      {"1000000", "520159231", "5000000000", "1e+06", "0x1f00ffff", "50.00000000 ZELK"},
      {"999999", "486604799", "2500000000", "999999", "0x1d00ffff", "25.00000000 ZELK"},
      {"1234567", "0", "1", "1.234567e+06", "0x0", "0.00000001 ZELK"},
      {"0", "4294967295", "0", "0", "0xffffffff", "0.00000000 ZELK"},
  };
  for (const Case& c : cases) {
    std::string body = StatusBody(c.height, c.bits, c.reward);
    FakeNode node([&](const Request&) { return Json(200, body); });
    Outcome run = Capture(runStatus, {"--rpc", node.url()});
    ASSERT_TRUE(run.status) << ErrorOf(run);
    EXPECT_EQ(run.out, "ZelkMint (ZELK)\n"
                       "  height        : " + c.height_text + "\n"
                       "  tip hash      : 00000a1b\n"
                       "  difficulty    : " + c.bits_text + "\n"
                       "  peers         : 3\n"
                       "  mempool       : 12 tx\n"
                       "  next reward   : " + c.reward_text + "\n");
    EXPECT_EQ(node.only().target, "/status");
  }
}

TEST_F(ClientCommandsTest, StatusRefusesNumbersOutOfRange) {
  // Bits must fit 32 bits (4294967296 is refused) and the reward must fit 64 bits
  // (18446744073709551616 is refused). Negative and exponent forms are refused too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-1", "0"}, {"4294967296", "0"}, {"1e300", "0"}, {"0", "-5"}, {"0", "18446744073709551616"}, {"0", "1e30"},
  };
  for (const auto& [bits, reward] : cases) {
    std::string body = StatusBody("1", bits, reward);
    FakeNode node([&](const Request&) { return Json(200, body); });
    Outcome run = Capture(runStatus, {"--rpc", node.url()});
    EXPECT_TRUE(ErrorOf(run).starts_with("node status: ")) << bits << " " << reward;
    EXPECT_EQ(run.out, "") << bits << " " << reward;
  }
}

TEST_F(ClientCommandsTest, StatusWritesMissingAndOddMembersAsGoDoes) {
  // Missing text members print "<nil>", arrays print as "[1 true]" and objects as a map with
  // sorted keys. Missing bits and reward print as zero.
  FakeNode node([](const Request&) { return Json(200, "{\"coin\":\"ZelkMint\",\"height\":[1,true],\"peers\":{\"b\":1,\"a\":\"x\"}}"); });
  Outcome run = Capture(runStatus, {"--rpc", node.url()});
  ASSERT_TRUE(run.status) << ErrorOf(run);
  EXPECT_EQ(run.out, "ZelkMint (<nil>)\n"
                     "  height        : [1 true]\n"
                     "  tip hash      : <nil>\n"
                     "  difficulty    : 0x0\n"
                     "  peers         : map[a:x b:1]\n"
                     "  mempool       : <nil> tx\n"
                     "  next reward   : 0.00000000 ZELK\n");
}

TEST_F(ClientCommandsTest, StatusOfUnreachableNode) {
  // Nothing listens on this port, so the error starts with the request line of the failed GET.
  std::string url = "http://127.0.0.1:" + std::to_string(rpcclient::testing::ClosedPort());
  Outcome run = Capture(runStatus, {"--rpc", url});
  EXPECT_TRUE(ErrorOf(run).starts_with("Get \"" + url + "/status\": ")) << ErrorOf(run);
}

TEST_F(ClientCommandsTest, InfoPrintsConstantsAndPremine) {
  // Figures worked by hand: 50 ZELK initial reward; premine rows of 10, 5 and 5 million ZELK.
  const std::string want =
      "ZelkMint (ZELK)\n"
      "  decimals          : 8 (1 ZELK = 100000000 flux)\n"
      "  target block time : 30s\n"
      "  retarget interval : 60 blocks\n"
      "  initial reward    : 50.00000000 ZELK\n"
      "  halving interval  : 2100000 blocks\n"
      "  genesis hash      : " + core::GenesisBlock().Hash() + "\n"
      "  genesis premine   : 20000000.00000000 ZELK across 3 holders\n"
      "    - Treasury Reserve       10000000.00000000 ZELK -> WhgToZN7oNwPWan29uCt8YExAw6hnFex4y\n"
      "    - Development Fund       5000000.00000000 ZELK -> WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96\n"
      "    - Ecosystem & Community  5000000.00000000 ZELK -> WZKvgQeJUdWFmu5LZKXRZrs1owzR9QPhMk\n";
  // The info command ignores every argument, including -h, flags and extra words.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-h"}, {"--rpc", "x", "extra"}}) {
    Outcome run = Capture(runInfo, args);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.out, want);
  }
  EXPECT_EQ(core::GenesisBlock().Hash().size(), 64u);
}

// Through the real binary, a command error prints with "error: " and exit status 1, while a flag
// missing its value exits with 2.
TEST(ClientCommandsProgram, DispatchReachesTheCommands) {
  auto info = testing::RunZelkmint({"info", "-h"});
  EXPECT_EQ(info.status, 0);
  EXPECT_TRUE(info.out.starts_with("ZelkMint (ZELK)\n  decimals          : 8")) << info.out;
  EXPECT_NE(info.out.find("  genesis hash      : " + core::GenesisBlock().Hash() + "\n"), std::string::npos);
  EXPECT_EQ(info.err, "");

  auto balance = testing::RunZelkmint({"balance", "nope"});
  EXPECT_EQ(balance.status, 1);
  EXPECT_EQ(balance.err, "error: invalid address \"nope\"\n");

  auto send = testing::RunZelkmint({"send", "--amount", "1"});
  EXPECT_EQ(send.status, 1);
  EXPECT_EQ(send.err, "error: --to and --amount are required\n");

  auto status = testing::RunZelkmint({"status", "--rpc"});
  EXPECT_EQ(status.status, 2);
}

}  // namespace
}  // namespace zelk::cli
