// Payments from the shell: encrypted wallets, a mining node, balances, a payment that lands in
// a block, and the refusals that must happen before anything reaches the node.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/genesis.h"
#include "e2e/process.h"
#include "rpcclient/client.h"
#include "rpcclient/http.h"
#include "wallet/keys.h"

namespace zelk::e2e {
namespace {

using std::chrono::seconds;

constexpr uint64_t kReward = 5'000'000'000;  // 50 ZELK per block this early in the chain

// The flux shown by a "balance" report of address with that nonce; none when the report is
// not exactly those three lines.
std::optional<uint64_t> ReportedBalance(const std::string& out, const std::string& address, uint64_t nonce) {
  const std::regex form("address : " + address + "\nbalance : ([0-9]+)\\.([0-9]{8}) ZELK\nnonce   : " +
                        std::to_string(nonce) + "\n");
  std::smatch m;
  if (!std::regex_match(out, m, form)) return std::nullopt;
  return std::stoull(m[1]) * 100'000'000 + std::stoull(m[2]);
}

uint64_t Height(const rpcclient::Client& client) {
  auto status = client.Status();
  if (!status) return 0;
  const auto& h = rpcclient::Member(*status, "height");
  return h.is_number() ? h.get<uint64_t>() : 0;
}

// The block of the best chain at height, as the node serves it.
std::optional<core::Block> BlockAt(const std::string& url, uint64_t height) {
  auto reply = rpcclient::Perform(
      {.method = "GET", .url = url + "/block?height=" + std::to_string(height), .timeout = seconds(5)});
  if (!reply || reply->status != 200) return std::nullopt;
  auto block = core::ParseBlock(reply->body);
  if (!block) return std::nullopt;
  return *block;
}

// A node on loopback ports that mines nothing itself; its RPC URL goes to url. None when it
// did not come up.
std::unique_ptr<Zelkmint> StartQuietNode(const TempDir& dir, std::string& url) {
  const uint16_t rpc_port = FreePort(), p2p_port = FreePort();
  if (!rpc_port || !p2p_port) return nullptr;
  url = "http://127.0.0.1:" + std::to_string(rpc_port);
  auto node = std::make_unique<Zelkmint>(dir, "node", std::vector<std::string>{
      "node", "--datadir", dir.Join("data"), "--p2p", "127.0.0.1:" + std::to_string(p2p_port), "--rpc",
      "127.0.0.1:" + std::to_string(rpc_port)});
  if (!node->WaitForOutput("Press Ctrl-C to stop.\n")) return nullptr;
  return node;
}

// A getwork miner with one worker paying address.
std::unique_ptr<Zelkmint> StartMiner(const TempDir& dir, const std::string& name, const std::string& url,
                                     const std::string& address) {
  return std::make_unique<Zelkmint>(dir, name, std::vector<std::string>{"miner", "--rpc", url, "--address", address,
                                                                        "--cpus", "1"});
}

// Stores the key in clear under name in walletdir.
Finished ImportPlain(const TempDir& dir, const std::string& walletdir, const std::string& name,
                     const std::string& key_hex) {
  return RunZelkmint(dir, "import-" + name,
                     {"wallet", "import", "--name", name, "--key", key_hex, "--walletdir", walletdir, "--plaintext"});
}

TEST(PaymentProcess, PayFromAnEncryptedWalletToAnotherAndRefuseBadSends) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string walletdir = dir.Join("wallets");
  const std::vector<std::string> with_passphrase = {"ZELK_WALLET_PASSPHRASE=correct horse \xe2\x98\x83 "};
  int step = 0;
  auto run = [&](std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return RunZelkmint(dir, "step" + std::to_string(step++), std::move(args), env);
  };
  auto address_of = [&](const std::string& name) {
    Finished got = run({"wallet", "address", "--name", name, "--walletdir", walletdir});
    EXPECT_EQ(got.status, 0) << got.err;
    return got.out.ends_with("\n") ? got.out.substr(0, got.out.size() - 1) : got.out;
  };

  // Alice's wallet, encrypted under the passphrase from the environment; its address is read
  // back without one.
  Finished made = run({"wallet", "new", "--name", "alice", "--walletdir", walletdir}, with_passphrase);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("Keystore is encrypted. Keep your passphrase safe"), std::string::npos) << made.out;
  const std::string alice = address_of("alice");
  ASSERT_TRUE(wallet::ValidateAddress(alice)) << alice;
  EXPECT_NE(made.out.find("  address : " + alice + "\n"), std::string::npos) << made.out;

  // The node mines to Alice while Bob's wallet is being made. Bob only receives, so his
  // keystore is left in the clear, even with the passphrase at hand.
  const uint16_t rpc_port = FreePort(), p2p_port = FreePort();
  ASSERT_TRUE(rpc_port && p2p_port);
  const std::string url = "http://127.0.0.1:" + std::to_string(rpc_port);
  Zelkmint node(dir, "node",
                {"node", "--datadir", dir.Join("data"), "--p2p", "127.0.0.1:" + std::to_string(p2p_port), "--rpc",
                 "127.0.0.1:" + std::to_string(rpc_port), "--mine", "--miner-address", alice, "--cpus", "1"});
  Zelkmint making_bob(dir, "bob-new", {"wallet", "new", "--name", "bob", "--walletdir", walletdir, "--plaintext"},
                      with_passphrase);
  ASSERT_TRUE(node.WaitForOutput("Press Ctrl-C to stop.\n")) << node.out() << node.err();
  const rpcclient::Client client = rpcclient::New(url);
  ASSERT_TRUE(Eventually([&] { return Height(client) >= 2; })) << node.err();
  Finished bob_made = Collect(making_bob);
  ASSERT_EQ(bob_made.status, 0) << bob_made.err;
  EXPECT_NE(bob_made.out.find("WARNING: keystore is UNENCRYPTED."), std::string::npos) << bob_made.out;
  const std::string bob = address_of("bob");
  ASSERT_TRUE(wallet::ValidateAddress(bob)) << bob;
  ASSERT_NE(bob, alice);

  // Alice's balance as the command shows it lies between two reads of the node's account, is
  // a whole number of block rewards, and grows as blocks arrive.
  auto alice_account = [&] { return client.Account(alice).value_or(core::Account{}); };
  const core::Account before = alice_account();
  Finished shown = run({"balance", "--rpc", url, alice});
  const core::Account after = alice_account();
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::optional<uint64_t> first = ReportedBalance(shown.out, alice, 0);
  ASSERT_TRUE(first.has_value()) << shown.out;
  EXPECT_GE(*first, 2 * kReward);
  EXPECT_EQ(*first % kReward, 0u);
  EXPECT_LE(before.balance, *first);
  EXPECT_LE(*first, after.balance);
  ASSERT_TRUE(Eventually([&] { return alice_account().balance > *first; }));
  shown = run({"balance", "--rpc", url, alice});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::optional<uint64_t> second = ReportedBalance(shown.out, alice, 0);
  ASSERT_TRUE(second.has_value()) << shown.out;
  EXPECT_GT(*second, *first);

  // The payment, and beside it two sends that must fail locally: a wrong passphrase and an
  // amount beyond Alice's means. They run at once to share the keystore's key-derivation time.
  // The wrong passphrase lacks only the trailing blank, which the variable keeps.
  const uint64_t height_at_send = Height(client);
  const std::vector<std::string> pay = {"send", "--rpc", url, "--walletdir", walletdir, "--wallet", "alice",
                                        "--to", bob, "--amount", "1.5", "--fee", "0.001"};
  std::vector<std::string> greedy_args = pay;
  greedy_args.resize(greedy_args.size() - 4);
  greedy_args.insert(greedy_args.end(), {"--amount", "20000000"});
  Zelkmint wrong(dir, "wrong", pay, {"ZELK_WALLET_PASSPHRASE=correct horse \xe2\x98\x83"});
  Zelkmint greedy(dir, "greedy", greedy_args, with_passphrase);
  Finished sent = run(pay, with_passphrase);
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sent.out, m,
                               std::regex("sent 1\\.50000000 ZELK to " + bob +
                                          "\nfee  : 0\\.00100000 ZELK\ntxid : ([0-9a-f]{64})\n")))
      << sent.out;
  const std::string txid = m[1];

  Finished refused = Collect(wrong);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: wallet: incorrect passphrase or corrupt keystore\n");
  EXPECT_EQ(refused.out, "");
  // The two sends race, so the payment may already wait in the pool when this one looks.
  refused = Collect(greedy);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  ASSERT_TRUE(std::regex_match(refused.err, m,
                               std::regex("error: insufficient funds: have ([0-9]+)\\.([0-9]{8}) ZELK, "
                                          "need 20000000\\.00010000 ZELK"
                                          "( on top of 1\\.50100000 ZELK pending in 1 pooled transaction)?\n")))
      << refused.err;
  EXPECT_GE(std::stoull(m[1]) * 100'000'000 + std::stoull(m[2]), *second);

  // Bob holds exactly the amount once a block carries the payment.
  ASSERT_TRUE(Eventually([&] { return client.Account(bob).value_or(core::Account{}).balance > 0; }))
      << node.err();
  shown = run({"balance", "--rpc", url, "--walletdir", walletdir, "--wallet", "bob"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "address : " + bob + "\nbalance : 1.50000000 ZELK\nnonce   : 0\n");

  // Alice paid amount and fee once; as the miner she got the fee back with the block's reward.
  // Only the one payment was applied and nothing else waits in the mempool.
  core::Account settled;
  uint64_t settled_height = 0;
  ASSERT_TRUE(Eventually([&] {
    const uint64_t h = Height(client);
    settled = alice_account();
    settled_height = Height(client);
    return h == settled_height;
  }));
  EXPECT_EQ(settled.nonce, 1u);
  EXPECT_EQ(settled.balance, settled_height * kReward - 150'000'000);
  auto status = client.Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(rpcclient::Member(*status, "mempool_size"), 0);

  // The printed ID is the ID of the transaction that the chain carries.
  std::optional<core::Transaction> carried;
  for (uint64_t h = height_at_send; h <= settled_height && !carried; ++h) {
    std::optional<core::Block> block = BlockAt(url, h);
    ASSERT_TRUE(block.has_value()) << h;
    for (const core::Transaction& tx : block->transactions) {
      if (tx.ID() == txid) carried = tx;
    }
  }
  ASSERT_TRUE(carried.has_value()) << txid;
  EXPECT_EQ(carried->from, alice);
  EXPECT_EQ(carried->to, bob);
  EXPECT_EQ(carried->amount, 150'000'000u);
  EXPECT_EQ(carried->fee, 100'000u);
  EXPECT_EQ(carried->nonce, 0u);

  // "info" needs no node and names the genesis block this chain grew from.
  Finished info = run({"info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("\n  genesis hash      : " + core::GenesisBlock().Hash() + "\n"), std::string::npos)
      << info.out;
  auto genesis = BlockAt(url, 0);
  ASSERT_TRUE(genesis.has_value());
  EXPECT_EQ(genesis->Hash(), core::GenesisBlock().Hash());
}

// Three payments from one wallet before the next block: each takes the nonce after the ones
// already waiting in the pool, so all three land, the last even with a higher fee.
TEST(PaymentProcess, ConsecutivePaymentsBeforeABlockAllArrive) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string walletdir = dir.Join("wallets");
  auto alice_key = wallet::FromPrivateKeyHex(std::string(62, '0') + "a1");
  auto bob_key = wallet::FromPrivateKeyHex(std::string(62, '0') + "b2");
  ASSERT_TRUE(alice_key && bob_key);
  const std::string alice = alice_key->Address(), bob = bob_key->Address();
  Finished imported = ImportPlain(dir, walletdir, "alice", std::string(62, '0') + "a1");
  ASSERT_EQ(imported.status, 0) << imported.err;

  std::string url;
  std::unique_ptr<Zelkmint> started = StartQuietNode(dir, url);
  ASSERT_TRUE(started);
  Zelkmint& node = *started;
  const rpcclient::Client client = rpcclient::New(url);
  auto mine = [&](const std::string& name) { return StartMiner(dir, name, url, alice); };

  // A block rewards Alice; then no miner runs while she pays.
  auto miner = mine("miner1");
  ASSERT_TRUE(Eventually([&] { return client.Account(alice).value_or(core::Account{}).balance > 0; }))
      << miner->out() << node.err();
  miner->Kill();

  for (const auto& [amount, fee] : std::vector<std::pair<std::string, std::string>>{
           {"0.1", "0.0001"}, {"0.2", "0.0001"}, {"0.3", "0.0002"}}) {
    Finished sent = RunZelkmint(dir, "send" + amount, {"send", "--rpc", url, "--walletdir", walletdir, "--wallet",
                                                       "alice", "--to", bob, "--amount", amount, "--fee", fee});
    ASSERT_EQ(sent.status, 0) << amount << ": " << sent.err;
    EXPECT_TRUE(std::regex_search(sent.out, std::regex("\ntxid : [0-9a-f]{64}\n$"))) << sent.out;
  }
  // All three wait in the pool, one after another.
  auto pooled = client.Pooled(alice);
  ASSERT_TRUE(pooled.has_value()) << pooled.error().message();
  std::vector<uint64_t> nonces;
  for (const rpcclient::PooledTx& tx : *pooled) nonces.push_back(tx.nonce);
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(nonces, (std::vector<uint64_t>{0, 1, 2}));

  // Blocks carry all three: Bob holds their sum and Alice's ledger has moved past them.
  miner = mine("miner2");
  ASSERT_TRUE(Eventually([&] { return client.Account(alice).value_or(core::Account{}).nonce == 3; }))
      << miner->out() << node.err();
  EXPECT_EQ(client.Account(bob).value_or(core::Account{}).balance, 60'000'000u);
  miner->Kill();
}

// Two transfers posted straight to the node before a block, each covered by the balance but
// not both: once the first lands the second leaves the pool, and the sender's next payment
// takes its nonce and lands.
TEST(PaymentProcess, ATransferItsSenderCanNoLongerPayLeavesThePool) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string walletdir = dir.Join("wallets");
  const std::string alice_hex = std::string(62, '0') + "a1", bob_hex = std::string(62, '0') + "b2";
  auto alice_key = wallet::FromPrivateKeyHex(alice_hex);
  auto bob_key = wallet::FromPrivateKeyHex(bob_hex);
  ASSERT_TRUE(alice_key && bob_key);
  const std::string alice = alice_key->Address(), bob = bob_key->Address();
  Finished imported = ImportPlain(dir, walletdir, "bob", bob_hex);
  ASSERT_EQ(imported.status, 0) << imported.err;

  std::string url;
  std::unique_ptr<Zelkmint> started = StartQuietNode(dir, url);
  ASSERT_TRUE(started);
  Zelkmint& node = *started;
  const rpcclient::Client client = rpcclient::New(url);
  int miners = 0;
  auto mine = [&] { return StartMiner(dir, "miner" + std::to_string(miners++), url, alice); };
  auto account = [&](const std::string& address) { return client.Account(address).value_or(core::Account{}); };
  auto transfer = [&](const wallet::Wallet& from, const std::string& to, uint64_t amount, uint64_t nonce) {
    core::Transaction tx;
    tx.from = from.Address();
    tx.to = to;
    tx.amount = amount;
    tx.fee = 10'000;
    tx.nonce = nonce;
    tx.timestamp = std::time(nullptr);
    EXPECT_TRUE(tx.Sign(from).has_value());
    return tx;
  };

  // Alice earns a block and pays Bob 2.9999 ZELK; no miner runs while Bob pays.
  auto miner = mine();
  ASSERT_TRUE(Eventually([&] { return account(alice).balance > 0; })) << miner->out() << node.err();
  miner->Kill();
  ASSERT_TRUE(client.SubmitTx(transfer(*alice_key, bob, 299'990'000, 0)).has_value());
  miner = mine();
  ASSERT_TRUE(Eventually([&] { return account(bob).balance == 299'990'000; })) << miner->out() << node.err();
  miner->Kill();

  const core::Transaction first = transfer(*bob_key, alice, 200'000'000, 0);
  const core::Transaction second = transfer(*bob_key, alice, 200'000'000, 1);
  for (const core::Transaction& tx : {first, second}) {
    auto id = client.SubmitTx(tx);
    ASSERT_TRUE(id.has_value()) << id.error().message();
  }
  miner = mine();
  ASSERT_TRUE(Eventually([&] { return account(bob).nonce == 1; })) << miner->out() << node.err();
  EXPECT_TRUE(Eventually([&] {
    auto pooled = client.Pooled(bob);
    return pooled && pooled->empty();
  })) << node.err();
  EXPECT_NE(node.err().find("mempool: dropped transaction " + second.ID()), std::string::npos) << node.err();

  Finished sent = RunZelkmint(dir, "send", {"send", "--rpc", url, "--walletdir", walletdir, "--wallet", "bob", "--to",
                                            alice, "--amount", "0.5"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(Eventually([&] { return account(bob).nonce == 2; })) << miner->out() << node.err();
  EXPECT_EQ(account(bob).balance, 299'990'000u - 200'010'000u - 50'010'000u);
  miner->Kill();
}

}  // namespace
}  // namespace zelk::e2e
