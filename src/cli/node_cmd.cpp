/*
 * Runs the "node" command. Flags are parsed into a node::Config, with the RPC token falling back
 * to an environment variable. The node is then built, started, released from its owner and never
 * deleted, so its threads can use it until exit. After printing the banner, the command starts a
 * detached status-line thread when mining is on, waits for a shutdown signal, and stops the miner
 * before returning.
 */
#include "cli/node_cmd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/flags.h"
#include "cli/rpc.h"
#include "cli/signals.h"
#include "cli/version.h"
#include "core/block.h"
#include "node/miner.h"

namespace zelk::cli {
namespace {

// The interval between status lines printed while mining.
constexpr std::chrono::seconds kStatusPeriod{15};

// Flushing each write makes the banner and status lines appear at once, even when stdout is a pipe
// or a file.
void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Runs until the process ends.
[[noreturn]] void statusTicker(const node::Node* n) {
  for (;;) {
    std::this_thread::sleep_for(kStatusPeriod);
    Out(statusLine(*n));
  }
}

}  // namespace

std::string defaultDataDir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to a folder relative to the working directory.
  if (home == nullptr || *home == '\0') return "zelkmint-data";
  return (std::filesystem::path(home) / ".zelkmint" / "data").string();
}

std::vector<std::string> splitSeeds(std::string_view text) {
  std::vector<std::string> seeds;
  if (text.empty()) return seeds;
  size_t start = 0;
  // The last item is handled when find returns npos: substr with a count of npos - start takes the
  // rest of the text. Example: "a, ,b" gives "a" and "b", and the blank middle item is dropped.
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item = base::TrimSpace(text.substr(start, comma - start));
    if (!item.empty()) seeds.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return seeds;
}

int64_t effectiveCPUs(int64_t cpus) { return node::MinerWorkers(cpus); }

std::string nodeBanner(const node::Config& cfg, const node::Node& n) {
  const core::BlockPtr tip = n.Chain->Tip();
  std::string out = fmt::format("{} node started\n", kDisplayName);
  out += fmt::format("  data dir : {}\n", cfg.DataDir);
  out += fmt::format("  p2p      : {}\n", cfg.P2PAddr);
  out += fmt::format("  rpc      : http://{}\n", cfg.RPCAddr);
  if (!cfg.ExplorerAddr.empty()) out += fmt::format("  explorer : http://{}\n", cfg.ExplorerAddr);
  // The tip's hash is shortened to its first 16 characters.
  out += fmt::format("  height   : {} (tip {})\n", tip->header.height, tip->Hash().substr(0, 16));
  if (cfg.Mine) {
    out += fmt::format("  mining   : enabled -> {} ({} workers)\n", cfg.MinerAddr,
                       effectiveCPUs(cfg.MinerCPUs));
  }
  out += "Press Ctrl-C to stop.\n";
  return out;
}

std::string statusLine(const node::Node& n) {
  // The hashes count is 0 when the node has no miner.
  return fmt::format("[height {}] peers={} mempool={} hashes={}\n", n.Chain->Tip()->header.height,
                     n.P2P->PeerCount(), n.Mempool->Size(), n.Miner ? n.Miner->HashesTried() : 0);
}

base::Status runNode(const std::vector<std::string>& args) {
  FlagSet set("node");
  std::string* datadir = set.String("datadir", defaultDataDir(), "directory for chain data");
  std::string* p2p = set.String("p2p", ":8338", "P2P listen address");
  std::string* rpc = set.String("rpc", "127.0.0.1:8339", "HTTP JSON-RPC listen address");
  // The environment's token is read after parsing, so help and flag errors never show it.
  std::string* rpc_token = set.String("rpc-token", "",
                                      "require this bearer token on RPC (recommended if RPC is not localhost)");
  std::string* seeds = set.String("seeds", "", "comma-separated peer addresses to connect to");
  int64_t* maxpeers =
      set.Int("maxpeers", 0, "maximum simultaneous peers (0 = default 32; raise for seed nodes)");
  std::string* explorer = set.String(
      "explorer", "", "serve the block explorer on this address (e.g. 127.0.0.1:8340; empty = off)");
  bool* mine = set.Bool("mine", false, "mine blocks with the built-in CPU miner");
  std::string* miner_address = set.String("miner-address", "", "address to receive mining rewards");
  int64_t* cpus = set.Int("cpus", 0, "miner worker threads (0 = all cores)");
  bool* verbose = set.Bool("verbose", false, "verbose P2P logging");
  ParseOrExit(set, args);

  node::Config cfg;
  cfg.DataDir = *datadir;
  cfg.P2PAddr = *p2p;
  cfg.RPCAddr = *rpc;
  cfg.RPCToken = *rpc_token;
  // A --rpc-token flag takes precedence; the environment value is used only when the flag is
  // empty.
  if (cfg.RPCToken.empty()) {
    if (const char* env = std::getenv(kRpcTokenEnv)) cfg.RPCToken = env;
  }
  cfg.Seeds = splitSeeds(*seeds);
  cfg.MaxPeers = *maxpeers;
  cfg.ExplorerAddr = *explorer;
  cfg.Mine = *mine;
  cfg.MinerAddr = *miner_address;
  cfg.MinerCPUs = *cpus;
  cfg.Verbose = *verbose;

  auto built = node::New(cfg);
  if (!built) return base::Fail(built.error());
  // The node lives until the process ends: its threads use it to the last moment.
  node::Node* n = built->release();
  // A start error is returned as it is, without wrapping.
  if (auto started = n->Start(); !started) return started;

  Out(nodeBanner(cfg, *n));
  // Status lines are printed only when mining is enabled.
  if (cfg.Mine) {
    try {
      std::thread(statusTicker, n).detach();
    } catch (const std::system_error& e) {
      return base::Fail(fmt::format("start status line: {}", e.what()));
    }
  }

  WaitForSignal();
  // Signals that arrive from here on wait in the slot, so a second Ctrl-C cannot cut the
  // miner's stop short.
  if (n->Miner) n->Miner->Stop();
  Out("\nshutting down.\n");
  return {};
}

}  // namespace zelk::cli
