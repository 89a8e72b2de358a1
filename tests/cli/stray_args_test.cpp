// A word that a command does not use ends it as a bad flag does, before it acts: flags written
// after such a word would otherwise be dropped without a sound (a node started without its
// token, a balance asked of the default node).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace zelk::cli {
namespace {

using e2e::Finished;
using e2e::TempDir;
using e2e::Zelkmint;

const char kAddress[] = "WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96";
const char kContract[] = "c0ffee";

TEST(StrayArguments, RefusedByEveryCommandBeforeItActs) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string rpc = "http://127.0.0.1:" + std::to_string(e2e::FreePort());
  const std::string walletdir = dir.Join("wallets");
  const std::string listen = "127.0.0.1:0";
  struct Case {
    std::vector<std::string> args;
    std::string stray;
    std::string flag_set;  // named in the usage that follows the message
  };
  const std::vector<Case> cases = {
      {{"node", "--datadir", dir.Join("n"), "--p2p", listen, "--rpc", listen, "start", "--rpc-token", "s3cret"},
       "start", "node"},
      {{"explorer", "--datadir", dir.Join("e"), "--p2p", listen, "--rpc", "", "--http", listen, "run"}, "run",
       "explorer"},
      {{"dnsseed", "--domain", "seed.test", "--dns", listen, "--datadir", dir.Join("d"), "--p2p", listen, "--rpc", "",
        "go"},
       "go", "dnsseed"},
      {{"market", "--http", listen, "serve", "--seed=false"}, "serve", "market"},
      {{"balance", kAddress, "--rpc", rpc}, "--rpc", "balance"},
      {{"balance", "--rpc", rpc, kAddress, "extra"}, "extra", "balance"},
      {{"send", "--to", kAddress, "--amount", "1", "--wallet", "bob", "oops", "--rpc", rpc}, "oops", "send"},
      {{"status", "--rpc", rpc, "now"}, "now", "status"},
      {{"miner", "--address", kAddress, "go", "--rpc", rpc}, "go", "miner"},
      {{"contract", "deploy", "milestone-escrow", "--rpc", rpc}, "milestone-escrow", "contract"},
      {{"contract", "fund", "--id", kContract, "junk", "--amount", "5"}, "junk", "contract"},
      {{"contract", "approve", "--id", kContract, "now"}, "now", "contract"},
      {{"contract", "invoke", "--id", kContract, "now"}, "now", "contract"},
      {{"contract", "oracle", "--id", kContract, "--ref", "r", "now"}, "now", "contract"},
      {{"contract", "show", "--id", kContract, "x", "--rpc", rpc}, "x", "contract"},
      {{"wallet", "new", "alice", "--walletdir", walletdir, "--plaintext"}, "alice", "wallet"},
      {{"wallet", "import", "--key", std::string(63, '0') + "1", "alice", "--walletdir", walletdir}, "alice",
       "wallet"},
      {{"wallet", "list", "--walletdir", walletdir, "all"}, "all", "wallet"},
      {{"wallet", "use", "alice", "bob", "--walletdir", walletdir}, "bob", "wallet"},
      {{"wallet", "remove", "--name", "alice", "bob"}, "bob", "wallet"},
      {{"wallet", "address", "alice", "--walletdir", walletdir, "bob"}, "bob", "wallet"},
      {{"wallet", "show", "--walletdir", walletdir, "alice", "bob"}, "bob", "wallet"},
  };
  // All at once: a command that wrongly went ahead (a server) is only found out by the wait.
  std::vector<std::unique_ptr<Zelkmint>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.push_back(std::make_unique<Zelkmint>(dir, "run" + std::to_string(i), cases[i].args));
  }
  // One generous wait for all of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Finished f = e2e::Collect(*runs[i], std::max(left, std::chrono::milliseconds(0)));
    EXPECT_EQ(f.status, 2);
    EXPECT_TRUE(f.err.starts_with("unexpected argument \"" + c.stray + "\"\nUsage of " + c.flag_set + ":\n")) << f.err;
    EXPECT_EQ(f.out, "");
  }
  // Nothing was made: no wallet, no chain.
  EXPECT_FALSE(std::filesystem::exists(walletdir + "/wallet.json"));
  EXPECT_FALSE(std::filesystem::exists(walletdir + "/alice.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("n")));
}

}  // namespace
}  // namespace zelk::cli
