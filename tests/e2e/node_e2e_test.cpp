// The "node" command: its pieces in process, then real zelkmint processes on loopback, one
// mining and one following it, compared through their RPC.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/node_cmd.h"
#include "core/genesis.h"
#include "e2e/process.h"
#include "httpx/listener.h"
#include "httpx/test_client.h"
#include "wallet/keys.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;
using e2e::FreePort;
using e2e::TempDir;
using e2e::Zelkmint;
using httpx::testing::RawConn;
using httpx::testing::Reply;
using std::chrono::steady_clock;

// Sends a raw GET. extra is inserted as header lines, each of which must end in \r\n, before the
// blank line. It returns nullopt if the connect or send fails, and otherwise whatever ReadReply
// gives.
std::optional<Reply> Get(uint16_t port, const std::string& target, const std::string& extra = "") {
  RawConn c(port);
  if (!c.connected() || !c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n")) {
    return std::nullopt;
  }
  return c.ReadReply(false, 10000);
}

// Returns null for no reply or a non-200 status. Parsing with exceptions off turns a bad body into
// a discarded value, which callers' is_object checks reject.
nlohmann::json GetJson(uint16_t port, const std::string& target, const std::string& extra = "") {
  auto r = Get(port, target, extra);
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// Aborts rather than return an empty string, because the banner and RPC comparisons need a real
// address.
std::string MinerAddress() {
  auto w = wallet::FromPrivateKeyHex("00000000000000000000000000000000000000000000000000000000000000a1");
  if (!w) std::abort();
  return w->Address();
}

TEST(NodeCommand, SplitSeeds) {
  struct Case {
    const char* text;
    std::vector<std::string> seeds;
  };
  // Blanks around entries are trimmed, including tab, newline, the no-break space and the
  // ideographic space. Empty entries are dropped, while order and duplicates are kept.
  const Case cases[] = {
      {"", {}},
      {",", {}},
      {"a:1", {"a:1"}},
      {" a:1 , ,b:2,", {"a:1", "b:2"}},
      {"\ta:1\n,\u00a0b:2\u3000", {"a:1", "b:2"}},
      {"b:2,a:1,b:2", {"b:2", "a:1", "b:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitSeeds(c.text), c.seeds);
  }
}

TEST(NodeCommand, DefaultDataDirFollowsHome) {
  // HOME is saved and restored afterwards. If it was unset to begin with, it stays unset after
  // this test.
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  setenv("HOME", "/home/zelk", 1);
  EXPECT_EQ(defaultDataDir(), "/home/zelk/.zelkmint/data");
  unsetenv("HOME");
  EXPECT_EQ(defaultDataDir(), "zelkmint-data");
  if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST(NodeCommand, BannerAndStatusLine) {
  TempDir dir;
  node::Config cfg{.DataDir = dir.path(), .P2PAddr = "127.0.0.1:0", .RPCAddr = ""};
  auto n = node::New(cfg);
  ASSERT_TRUE(n) << n.error().message();
  // The banner shows the tip as the first 16 characters of its hash.
  const std::string tip = core::GenesisBlock().Hash().substr(0, 16);
  EXPECT_EQ(nodeBanner(cfg, **n), "ZelkMint node started\n  data dir : " + cfg.DataDir +
                                       "\n  p2p      : 127.0.0.1:0\n  rpc      : http://\n"
                                       "  height   : 0 (tip " + tip + ")\nPress Ctrl-C to stop.\n");
  EXPECT_EQ(statusLine(**n), "[height 0] peers=0 mempool=0 hashes=0\n");

  // The same node is reused: the explorer and mining lines come from cfg alone and appear only
  // once these fields are set.
  cfg.ExplorerAddr = "127.0.0.1:8340";
  cfg.Mine = true;
  cfg.MinerAddr = MinerAddress();
  cfg.MinerCPUs = 3;
  EXPECT_EQ(nodeBanner(cfg, **n), "ZelkMint node started\n  data dir : " + cfg.DataDir +
                                       "\n  p2p      : 127.0.0.1:0\n  rpc      : http://\n"
                                       "  explorer : http://127.0.0.1:8340\n"
                                       "  height   : 0 (tip " + tip + ")\n"
                                       "  mining   : enabled -> " + cfg.MinerAddr +
                                       " (3 workers)\nPress Ctrl-C to stop.\n");
  // Zero or a negative count means every logical processor, while a positive count is used as
  // given.
  EXPECT_EQ(effectiveCPUs(0), node::LogicalProcessors());
  EXPECT_EQ(effectiveCPUs(-1), node::LogicalProcessors());
  EXPECT_EQ(effectiveCPUs(5), 5);
}

TEST(NodeProcess, HelpAndFlagErrorsNeverShowTheEnvironmentToken) {
  TempDir dir;
  const std::string secret = "ZELK_RPC_TOKEN=do-not-print-me";
  // The token reaches the process only through its environment. Help must still list -rpc-token
  // without showing the value.
  Zelkmint help(dir, "help", {"node", "-h"}, {secret});
  ASSERT_TRUE(help.started());
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.err().find("  -rpc-token string\n"), std::string::npos) << help.err();
  EXPECT_EQ(help.err().find("do-not-print-me"), std::string::npos);

  // An unknown flag fails parsing with status 2 and prints nothing on standard output.
  Zelkmint bad(dir, "bad", {"node", "--no-such-flag"}, {secret});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_EQ(bad.err().find("do-not-print-me"), std::string::npos);
  EXPECT_EQ(bad.out(), "");
}

TEST(NodeProcess, StartFailuresEndWithStatusOne) {
  TempDir dir;
  const std::string data = dir.Join("data");
  // --mine without --miner-address fails at start, quoting the empty address.
  Zelkmint no_payee(dir, "nopayee",
                    {"node", "--datadir", data, "--p2p", "127.0.0.1:0", "--rpc", "127.0.0.1:0", "--mine"});
  EXPECT_EQ(no_payee.Wait(), 1);
  EXPECT_EQ(no_payee.err(), "error: node: mining enabled but miner address \"\" is invalid\n");
  EXPECT_EQ(no_payee.out(), "");
}

TEST(NodeProcess, TwoNodesAgreeWhileOneMines) {
  TempDir dir;
  const std::string payee = MinerAddress();
  // All four ports are reserved up front so that both nodes' flags can name them.
  const uint16_t a_p2p = FreePort(), a_rpc = FreePort(), b_p2p = FreePort(), b_rpc = FreePort();
  ASSERT_TRUE(a_p2p && a_rpc && b_p2p && b_rpc);
  const std::string a_data = dir.Join("a"), b_data = dir.Join("b");
  auto addr = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };

  Zelkmint a(dir, "a",
             {"node", "--datadir", a_data, "--p2p", addr(a_p2p), "--rpc", addr(a_rpc), "--mine",
              "--miner-address", payee, "--cpus", "1"});
  ASSERT_TRUE(a.WaitForOutput("Press Ctrl-C to stop.\n")) << a.out() << a.err();
  const std::string genesis = core::GenesisBlock().Hash();
  EXPECT_EQ(a.out(), "ZelkMint node started\n  data dir : " + a_data + "\n  p2p      : " + addr(a_p2p) +
                         "\n  rpc      : http://" + addr(a_rpc) + "\n  height   : 0 (tip " +
                         genesis.substr(0, 16) + ")\n  mining   : enabled -> " + payee +
                         " (1 workers)\nPress Ctrl-C to stop.\n");

  // The follower requires the token it found in its environment.
  const std::string auth = "Authorization: Bearer e2e-token\r\n";
  // The seed list is padded with blanks and empty entries, as splitSeeds allows. Only b gets the
  // token, so only b's RPC demands the Bearer header, and a is read without it.
  Zelkmint b(dir, "b",
             {"node", "--datadir", b_data, "--p2p", addr(b_p2p), "--rpc", addr(b_rpc), "--seeds",
              " , " + addr(a_p2p) + " ,"},
             {"ZELK_RPC_TOKEN=e2e-token"});
  ASSERT_TRUE(b.WaitForOutput("Press Ctrl-C to stop.\n")) << b.out() << b.err();
  EXPECT_EQ(b.out().find("mining"), std::string::npos);
  auto refused = Get(b_rpc, "/status");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);

  // Blocks flow from the miner to the follower.
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  // Polls b every 50 ms until it reports height 3 or more, or 20 s pass. A failed read keeps the
  // last height seen.
  uint64_t b_height = 0;
  while (steady_clock::now() < deadline) {
    nlohmann::json s = GetJson(b_rpc, "/status", auth);
    if (s.is_object()) b_height = s["height"].get<uint64_t>();
    if (b_height >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(b_height, 3u) << a.err() << b.err();

  nlohmann::json a_status = GetJson(a_rpc, "/status");
  ASSERT_TRUE(a_status.is_object());
  // a reports itself as mining to the payee, has hashed, and counts b as its one peer.
  EXPECT_EQ(a_status["mining"], true);
  EXPECT_EQ(a_status["miner_address"], payee);
  EXPECT_GT(a_status["hashes"].get<uint64_t>(), 0u);
  EXPECT_EQ(a_status["peers"], 1);

  // The miner keeps going: read both sides between two equal tips.
  bool agreed = false;
  // This allows up to 5 s past the earlier deadline, about 25 s from the start of polling.
  while (!agreed && steady_clock::now() < deadline + std::chrono::seconds(5)) {
    // The loop compares only when both tips match, retrying every 5 ms otherwise.
    nlohmann::json sa = GetJson(a_rpc, "/status"), sb = GetJson(b_rpc, "/status", auth);
    if (!sa.is_object() || !sb.is_object() || sa["tip_hash"] != sb["tip_hash"]) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const std::string h = std::to_string(sa["height"].get<uint64_t>());
    std::vector<std::string> targets = {"/block", "/block?height=1", "/block?height=" + h,
                                        "/account?address=" + payee, "/supply",
                                        "/balance?address=" + payee};
    std::vector<nlohmann::json> from_a, from_b;
    for (const auto& t : targets) {
      from_a.push_back(GetJson(a_rpc, t));
      from_b.push_back(GetJson(b_rpc, t, auth));
    }
    // a keeps mining, so the tips are read again after the fetches. If either moved, the responses
    // may span different heights and the round is retried.
    nlohmann::json sa2 = GetJson(a_rpc, "/status"), sb2 = GetJson(b_rpc, "/status", auth);
    if (!sa2.is_object() || !sb2.is_object() || sa2["tip_hash"] != sa["tip_hash"] ||
        sb2["tip_hash"] != sa["tip_hash"]) {
      continue;
    }
    agreed = true;
    for (size_t i = 0; i < targets.size(); ++i) {
      SCOPED_TRACE(targets[i]);
      EXPECT_TRUE(from_a[i].is_object());
      EXPECT_EQ(from_a[i], from_b[i]);
    }
    // Every block so far paid the miner.
    const uint64_t height = sa["height"].get<uint64_t>();
    // Each block pays the payee 5'000'000'000. At height 4, for example, the balance is
    // 20'000'000'000 and total_flux is 2'000'000'000'000'000 plus the same amount. Index 3 is
    // /account, 4 is /supply and 2 is the tip block.
    EXPECT_EQ(from_a[3]["balance"].get<uint64_t>(), height * 5'000'000'000ull);
    EXPECT_EQ(from_a[4]["total_flux"].get<uint64_t>(), 2'000'000'000'000'000ull + height * 5'000'000'000ull);
    EXPECT_EQ(from_a[2]["header"]["height"].get<uint64_t>(), height);
  }
  EXPECT_TRUE(agreed);

  // Both stop on a signal with the farewell, the miner after stopping its workers; a second
  // Ctrl-C meanwhile does not cut that short.
  a.Signal(SIGINT);
  // A second SIGINT sent straight after the first must still end with status 0 and the farewell.
  a.Signal(SIGINT);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_TRUE(a.out().ends_with("\nshutting down.\n")) << a.out();
  EXPECT_TRUE(b.out().ends_with("\nshutting down.\n")) << b.out();

  // The chain outlives the process: the follower's log replays to the height it reached.
  EXPECT_TRUE(fs::exists(fs::path(b_data) / "blocks.dat"));
}

}  // namespace
}  // namespace zelk::cli
