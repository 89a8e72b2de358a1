// The "explorer" command, and the node command's --explorer, as real zelkmint processes on a
// chain mined beforehand into a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/genesis.h"
#include "core/test_chain.h"
#include "httpx/listener.h"
#include "httpx/test_client.h"

extern char** environ;

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;
using core::testing::NextBlock;
using core::testing::SignedTransfer;
using core::testing::TempDir;
using core::testing::TestWallet;
using httpx::testing::RawConn;
using httpx::testing::Reply;
using std::chrono::steady_clock;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// zelkmint with args and extra environment, its output in files; killed and reaped when the
// object goes, so a failing test leaves nothing behind.
class Zelkmint {
 public:
  Zelkmint(const fs::path& dir, const std::string& name, std::vector<std::string> args,
           const std::vector<std::string>& env = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    args.insert(args.begin(), ZELK_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs(env);
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);  // first entry wins
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Zelkmint() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Zelkmint(const Zelkmint&) = delete;
  Zelkmint& operator=(const Zelkmint&) = delete;

  std::string out() const { return Slurp(out_); }
  std::string err() const { return Slurp(err_); }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status (-1 for an end by signal), or nullopt while it still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = steady_clock::now() + limit;
    while (!Reap() && pid_ > 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  // Whether standard output came to hold text before the process ended or 20 s passed.
  bool WaitForOutput(std::string_view text) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (out().find(text) == std::string::npos) {
      if (pid_ <= 0 || Reap() || steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  bool Reap() {
    int st;
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return status_.has_value();
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

uint16_t FreePort() {
  auto l = httpx::Listen("127.0.0.1:0");
  return l ? l->port() : 0;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

Reply Get(uint16_t port, const std::string& target) {
  RawConn c(port);
  std::optional<Reply> r;
  if (c.connected() && c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n")) {
    r = c.ReadReply(false, 10000);
  }
  if (!r) ADD_FAILURE() << "no reply from port " << port << " to " << target;
  return r.value_or(Reply{});
}

TEST(ExplorerProcess, ServesTheWholeChainAndItsRpcTakesNoToken) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const wallet::Wallet w0 = TestWallet(0), w1 = TestWallet(1);
  const core::Transaction transfer = SignedTransfer(w0, w1.Address(), 700, 3, 0);
  {
    auto chain = core::NewBlockchain(data);
    ASSERT_TRUE(chain) << chain.error().message();
    core::Block b1 = NextBlock(*(*chain)->Tip(), w0.Address());
    ASSERT_TRUE((*chain)->AddBlock(b1));
    ASSERT_TRUE((*chain)->AddBlock(NextBlock(b1, w1.Address(), {.txs = {transfer}})));
  }

  const uint16_t http = FreePort(), p2p = FreePort(), rpc = FreePort();
  ASSERT_TRUE(http && p2p && rpc);
  Zelkmint ex(dir.path(), "explorer",
              {"explorer", "--http", Loopback(http), "--datadir", data, "--p2p", Loopback(p2p),
               "--rpc", Loopback(rpc)},
              {"ZELK_RPC_TOKEN=e2e-token"});
  ASSERT_TRUE(ex.WaitForOutput("Press Ctrl-C to stop.\n")) << ex.out() << ex.err();
  EXPECT_EQ(ex.out(), "ZelkMint explorer\n  web    : http://" + Loopback(http) +
                          "\n  supply : http://" + Loopback(http) + "/api/supply\n  p2p    : " +
                          Loopback(p2p) + "\n  height : 2\n"
                          "Serving the block explorer and supply API. Press Ctrl-C to stop.\n");

  Reply max = Get(http, "/api/supply/max");
  EXPECT_EQ(max.status, 200);
  EXPECT_EQ(max.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(max.body, "229999999.76900000");
  EXPECT_EQ(Get(http, "/healthz").body, "{\"height\":2,\"status\":\"ok\"}\n");
  nlohmann::json stats = nlohmann::json::parse(Get(http, "/api/stats").body, nullptr, false);
  EXPECT_EQ(stats["height"], 2);
  EXPECT_EQ(stats["total_transactions"], core::GenesisBlock().transactions.size() + 3);
  EXPECT_EQ(stats["max_supply"], "229999999.76900000");
  nlohmann::json addr =
      nlohmann::json::parse(Get(http, "/api/address/" + w1.Address()).body, nullptr, false);
  EXPECT_EQ(addr["tx_count"], 2);  // its coinbase and the transfer
  EXPECT_EQ(addr["transactions"][0]["txid"], transfer.ID());

  // ZELK_RPC_TOKEN is not applied to this node's RPC.
  EXPECT_EQ(Get(rpc, "/status").status, 200);

  ex.Signal(SIGTERM);
  EXPECT_EQ(ex.Wait(), 0);
  EXPECT_TRUE(ex.out().ends_with("Press Ctrl-C to stop.\n\nshutting down.\n")) << ex.out();
}

TEST(ExplorerProcess, NodeCommandServesTheExplorerAndBothFailOnATakenAddress) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  auto taken = httpx::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string in_use =
      "error: node: start explorer: listen tcp " + taken->addr() + ": bind: address already in use\n";
  const std::vector<std::string> common = {"--datadir", data, "--p2p", "127.0.0.1:0", "--rpc",
                                           "127.0.0.1:0"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return args;
  };

  Zelkmint ex(dir.path(), "explorer", with({"explorer", "--http", taken->addr()}));
  EXPECT_EQ(ex.Wait(), 1);
  EXPECT_EQ(ex.err(), in_use);
  EXPECT_EQ(ex.out(), "");
  Zelkmint node_taken(dir.path(), "node-taken", with({"node", "--explorer", taken->addr()}));
  EXPECT_EQ(node_taken.Wait(), 1);
  EXPECT_EQ(node_taken.err(), in_use);

  const uint16_t http = FreePort();
  Zelkmint node(dir.path(), "node", with({"node", "--explorer", Loopback(http)}));
  ASSERT_TRUE(node.WaitForOutput("Press Ctrl-C to stop.\n")) << node.err();
  EXPECT_NE(node.out().find("  explorer : http://" + Loopback(http) + "\n"), std::string::npos);
  EXPECT_EQ(Get(http, "/healthz").body, "{\"height\":0,\"status\":\"ok\"}\n");
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace zelk::cli
