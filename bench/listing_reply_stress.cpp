// Clients that ask a real explorer node for its list of recent blocks and never read, on
// chains of blocks filled to the byte limit of a block's JSON (16 MiB each). Two phases:
// (a) a chain with two such blocks, 196 clients from as many addresses asking
//     "/api/blocks?limit=N" for N from 200 down to 5, one N each;
// (b) the same chain grown to `large` such blocks, 10 clients asking limit=200 down to 191.
// Each client has a 4 KiB receive buffer and asks again whenever the node resets it.
// Meanwhile a probe from another address asks the explorer's "/healthz" and the RPC's
// "/status" every 300 ms. Per phase: how long the chain took to mine and the node to start,
// its VmRSS and VmHWM at rest, its peak (VmHWM, reset as the phase begins) and how far that
// rose above the resting VmRSS, and the probes' waits.
// Goal: the peak rises less than 1 GiB above rest in both phases.
//
//   bench_listing_reply_stress [path/to/zelkmint] [seconds a phase, default 20] [large blocks
//   in phase (b), default 24] [phases, default ab] [folder to keep the chain in, so that
//   another run (another binary) needs no mining; default a fresh one, removed at the end]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

constexpr long kRiseGoalKiB = 1024 * 1024;

struct Node {
  pid_t pid = -1;
  int http = 0, rpc = 0;
};

Node Start(const std::string& binary, const std::filesystem::path& dir) {
  Node n;
  n.http = FreePort();
  n.rpc = FreePort();
  const int p2p = FreePort();
  const std::string log = (dir / "node.log").string();
  auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  n.pid = Spawn({binary, "explorer", "--datadir", dir.string(), "--http", addr(n.http), "--rpc",
                 addr(n.rpc), "--p2p", addr(p2p)},
                log, true);
  return n;
}

// True when the peak rose less than the goal above the resting VmRSS.
bool RunPhase(const char* name, const std::string& binary, const std::filesystem::path& dir,
              const std::vector<int>& limits, int seconds) {
  const auto start = Clock::now();
  Node node = Start(binary, dir);
  // It checks every signature and replays every deployment before it serves.
  if (!WaitHealthy(node.http, node.pid, 900)) return false;
  const double started_s = Since(start);
  std::this_thread::sleep_for(2s);
  const long rest_rss = StatusKiB(node.pid, "VmRSS:"), rest_hwm = StatusKiB(node.pid, "VmHWM:");
  std::printf("%s\n", name);
  std::printf("  node up after %.0f s; at rest VmRSS %.1f MiB, VmHWM %.1f MiB (start-up included)\n", started_s,
              rest_rss / 1024.0, rest_hwm / 1024.0);
  std::fflush(stdout);
  // "5" resets the peak resident set to the current one, so VmHWM is this phase's own.
  bool reset = static_cast<bool>(std::ofstream("/proc/" + std::to_string(node.pid) + "/clear_refs") << "5");
  std::vector<Route> routes;
  for (int limit : limits) {
    routes.push_back({node.http, "GET /api/blocks?limit=" + std::to_string(limit) + " HTTP/1.1\r\nHost: a\r\n\r\n"});
  }
  std::atomic<bool> done{false};
  Probed explorer, status;
  long sampled = 0, hwm = 0, dials = 0, resets = 0;
  double peak_at = 0;
  {
    NeverReaders attack(routes, static_cast<int>(routes.size()));
    std::thread e([&] { explorer = ProbeUntil(node.http, "/healthz", done); });
    std::thread s([&] { status = ProbeUntil(node.rpc, "/status", done); });
    const auto phase_start = Clock::now();
    for (auto end = phase_start + std::chrono::seconds(seconds); Clock::now() < end;) {
      long rss = StatusKiB(node.pid, "VmRSS:");
      if (rss > sampled) sampled = rss, peak_at = Since(phase_start);
      std::this_thread::sleep_for(100ms);
    }
    done = true;
    e.join();
    s.join();
    hwm = StatusKiB(node.pid, "VmHWM:");
    dials = attack.Dials();
    resets = attack.Resets();
  }
  const long peak = std::max(hwm, sampled);
  std::printf("  attack: %zu clients, %ld connections made, %ld resets seen\n", routes.size(), dials, resets);
  std::printf("  explorer /healthz: %s\n", Describe(explorer).c_str());
  std::printf("  rpc /status:       %s\n", Describe(status).c_str());
  std::printf("  node memory: peak VmHWM %.1f MiB%s (highest VmRSS sampled %.1f MiB at +%.1f s), %.1f MiB above rest\n",
              hwm / 1024.0, reset ? " (this phase)" : " (since start: clear_refs refused)", sampled / 1024.0, peak_at,
              (peak - rest_rss) / 1024.0);
  const bool alive = kill(node.pid, 0) == 0 && HttpGet(node.http, "/healthz") == 200;
  std::printf("  node still up: %s\n", alive ? "yes" : "NO");
  std::fflush(stdout);
  StopNode(node.pid);
  return alive && peak - rest_rss < kRiseGoalKiB;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelkmint").string();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int large = argc > 3 ? std::atoi(argv[3]) : 24;
  const std::string phases = argc > 4 ? argv[4] : "ab";
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const bool keep = argc > 5;
  auto dir = keep ? std::filesystem::path(argv[5])
                  : std::filesystem::temp_directory_path() / ("zelk-listing-reply-stress-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  bool met = true;
  if (phases.find('a') != std::string::npos) {
    std::vector<int> limits;
    for (int n = 200; n >= 5; --n) limits.push_back(n);
    met = GrowFullBlocks(dir, 2) &&
          RunPhase("(a) 2 full blocks, 196 clients asking /api/blocks?limit=200..5, never read", binary, dir, limits,
                   seconds) &&
          met;
  }
  if (phases.find('b') != std::string::npos) {
    std::vector<int> limits;
    for (int n = 200; n > 190; --n) limits.push_back(n);
    const std::string name = "(b) " + std::to_string(large) +
                             " full blocks, 10 clients asking /api/blocks?limit=200..191, never read";
    met = GrowFullBlocks(dir, large) && RunPhase(name.c_str(), binary, dir, limits, seconds) && met;
  }
  std::printf("goal (peak under 1 GiB above rest): %s\n", met ? "met" : "MISSED");
  if (!keep) std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}
