// Clients that ask a real explorer node for the largest block it accepts and never read. The
// chain's block 2 holds 4,999 contract deployments from one sender whose descriptions fill it
// to the byte limit of a block's JSON. Four phases, each with `clients` connections from as
// many addresses and a 4 KiB receive buffer, asking again whenever the node resets them: the
// explorer's "/api/block/2", its "/block/2" page, the RPC's "/block?height=2", then all three
// mixed. Meanwhile a probe from another address asks the explorer's "/healthz" and the RPC's
// "/status" every 300 ms on a fresh connection. Per phase: the probes' waits, the node's peak
// resident memory (VmHWM, reset before each phase) and its VmRSS as the phase ends.
// Goals: the node stays under 1 GiB and every probe is answered within 2 s.
//
//   bench_block_reply_stress [path/to/zelkmint] [clients, default 512] [seconds a phase, default 25]
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_chain.h"
#include "core/blockchain.h"
#include "core/genesis.h"
#include "never_readers.h"
#include "stress_util.h"

namespace {

using namespace zelk;
using namespace zelk::stress;
using namespace zelk::bench;
using namespace std::chrono_literals;

constexpr uint64_t kHeight = 2;
constexpr long kMemoryGoalKiB = 1024 * 1024;

struct Phase {
  const char* name;
  std::vector<Route> routes;
};

// True when the node met both goals throughout.
bool RunPhase(const Phase& phase, int clients, int seconds, pid_t pid, int http, int rpc) {
  // "5" resets the peak resident set to the current one, so VmHWM is this phase's own.
  bool reset = static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
  std::atomic<bool> done{false};
  Probed explorer, status;
  long sampled = 0, rss = 0, hwm = 0, dials = 0, resets = 0;
  {
    NeverReaders attack(phase.routes, clients);
    std::thread e([&] { explorer = ProbeUntil(http, "/healthz", done); });
    std::thread s([&] { status = ProbeUntil(rpc, "/status", done); });
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      sampled = std::max(sampled, StatusKiB(pid, "VmRSS:"));
      std::this_thread::sleep_for(100ms);
    }
    done = true;
    e.join();
    s.join();
    rss = StatusKiB(pid, "VmRSS:");
    hwm = StatusKiB(pid, "VmHWM:");
    dials = attack.Dials();
    resets = attack.Resets();
  }
  std::printf("%s\n", phase.name);
  std::printf("  attack: %ld connections made, %ld resets seen\n", dials, resets);
  std::printf("  explorer /healthz: %s\n", Describe(explorer).c_str());
  std::printf("  rpc /status:       %s\n", Describe(status).c_str());
  std::printf("  node memory: VmHWM %.1f MiB%s, VmRSS at the end %.1f MiB, highest VmRSS sampled %.1f MiB\n",
              hwm / 1024.0, reset ? " (this phase)" : " (since start: clear_refs refused)", rss / 1024.0,
              sampled / 1024.0);
  std::fflush(stdout);
  // The node lets go of the cut connections before the next phase.
  std::this_thread::sleep_for(3s);
  return std::max(hwm, sampled) < kMemoryGoalKiB && explorer.worst_ms <= kWaitGoalMs &&
         status.worst_ms <= kWaitGoalMs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelkmint").string();
  int clients = argc > 2 ? std::atoi(argv[2]) : 512;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 25;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  auto dir = std::filesystem::temp_directory_path() / ("zelk-block-reply-stress-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  {
    const wallet::Wallet miner = KeyOf(0);
    core::Block b1 = Next(core::GenesisBlock(), miner.Address());
    core::Block b2 = LargestBlock(b1, miner);
    auto chain = core::NewBlockchain(dir.string());
    if (!chain) {
      std::fprintf(stderr, "chain: %s\n", chain.error().message().c_str());
      return 1;
    }
    for (const core::Block* b : {&b1, &b2}) {
      if (auto ok = (*chain)->AddBlock(*b); !ok) {
        std::fprintf(stderr, "block: %s\n", ok.error().message().c_str());
        return 1;
      }
    }
    std::printf("block %llu: %zu transactions, %zu bytes of JSON (the limit is %zu)\n",
                static_cast<unsigned long long>(kHeight), b2.transactions.size(), core::ToJson(b2).size(),
                core::kMaxBlockBytes);
  }

  const int http = FreePort(), rpc = FreePort(), p2p = FreePort();
  const std::string log = (dir / "node.log").string();
  auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  pid_t pid = Spawn({binary, "explorer", "--datadir", dir.string(), "--http", addr(http), "--rpc",
                     addr(rpc), "--p2p", addr(p2p)},
                    log);
  // It checks every signature and replays every deployment before it serves.
  if (!WaitHealthy(http, pid, 120)) {
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::printf("node up: VmRSS %.1f MiB, VmHWM %.1f MiB; %d clients a phase, %d s each\n",
              StatusKiB(pid, "VmRSS:") / 1024.0, StatusKiB(pid, "VmHWM:") / 1024.0, clients, seconds);
  std::fflush(stdout);

  auto get = [](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
  };
  const std::string height = std::to_string(kHeight);
  const Route api{http, get("/api/block/" + height)}, page{http, get("/block/" + height)},
      rpc_block{rpc, get("/block?height=" + height)};
  const std::vector<Phase> phases = {
      {"(a) explorer /api/block, never read", {api}},
      {"(b) explorer /block page, never read", {page}},
      {"(c) rpc /block?height=, never read", {rpc_block}},
      {"(d) all three mixed, never read", {api, page, rpc_block}},
  };
  bool met = true;
  for (const Phase& phase : phases) met = RunPhase(phase, clients, seconds, pid, http, rpc) && met;

  bool alive = kill(pid, 0) == 0 && HttpGet(http, "/healthz") == 200 && HttpGet(rpc, "/status") == 200;
  std::printf("node still up at the end: %s\n", alive ? "yes" : "NO");
  std::printf("goals (under 1 GiB, every probe answered within 2 s): %s\n", met && alive ? "met" : "MISSED");
  StopNode(pid);
  std::filesystem::remove_all(dir);
  return met && alive ? 0 : 1;
}
