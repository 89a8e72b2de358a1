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
//
// With "steady" first: readers that take replies steadily rather than never, on a chain whose
// blocks 2 to 21 hold 16,777,166 bytes of JSON each, against each binary given in turn (the
// second, when given, a baseline run on the same chain in the same run):
//  (first)  control: the first request of a 16 MiB block's JSON (/api/block/11, 14 to 17, the
//           RPC's /block?height=11), nothing else running: time to the first byte and to the end;
//  (crowd)  32 clients read one block's JSON at once at full speed, then again, for each of
//           /api/block/10 and 18 to 21: the node's CPU time per reader, cold and warm;
//  (attack) 16 clients read blocks 2 to 9 at about 120 KiB/s (the explorer's /api/block/N and
//           the RPC's /block?height=N), asking again whenever a reply ends or is cut; after 10 s
//           an honest client reads /api/block/12, /api/block/13, /api/block/3 and the RPC's
//           /block?height=13 at full speed: time to the first byte and to the end, and the node's
//           VmHWM over the phase.
// Goal: every honest reply's first byte within 5 s under the attack.
//
//   bench_block_reply_stress steady [path/to/zelkmint] [baseline zelkmint] [folder to keep the
//   chain in; default a fresh one, removed at the end]
//
// With "onetx" first: the same readers on a chain whose blocks 2 to 19 hold one contract
// deployment each, its description filling the block to 16,777,166 bytes of JSON, against each
// binary given in turn:
//  (control) /api/block/18, nothing else running: time to the first byte and to the end, and
//            the node's CPU time for it;
//  (attack)  16 clients read blocks 2 to 17 at about 120 KiB/s (the explorer's /api/block/2 to 9,
//            the RPC's /block?height=10 to 17), asking again whenever a reply ends or is cut;
//            after 10 s an honest client reads /api/block/19, then the RPC's /block?height=18:
//            time to the first byte and to the end, the node's CPU time over the attack alone and
//            in all, and its VmHWM over the phase.
// Goal: the honest first bytes within 5 s under the attack.
//
//   bench_block_reply_stress onetx [path/to/zelkmint] [baseline zelkmint] [folder to keep the
//   chain in]
// With "churn" first: waiters for reply room that come back at once, on a chain of single
// deployments (block 3 of 2 MiB of JSON, blocks 4 to 18 of 16,777,166 bytes), against each binary
// given in turn. 16 readers take blocks 6 to 13 at about 120 KiB/s (the explorer's /api/block/N
// and the RPC's /block?height=N), which fills the reply room; then for 40 s an honest client from
// a network of its own downloads blocks 18, 14 and 3 in turn at full speed: alone (control),
// beside 560 connections that ask blocks 14 to 17, never read and ask again at once on any byte
// or close, from one address, and from 560 addresses in a hundred networks; on the explorer and
// on the RPC. Per phase: downloads whole and correct of those started, their times, node CPU.
// Goal: every download that starts comes whole and correct, at least 6 a phase.
//
//   bench_block_reply_stress churn [path/to/zelkmint] [baseline zelkmint] [folder to keep the
//   chain in]
#include <poll.h>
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
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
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

struct Timed {
  double first_s = -1;  // to the first byte of the reply
  double whole_s = -1;  // to its last byte, when it came whole
};

// One GET read at full speed from 127.0.0.src.
Timed TimedRead(int port, const std::string& path, int src, int timeout_s = 90) {
  Timed t;
  int fd = Connect(port, src, timeout_s);
  if (fd < 0) return t;
  const auto start = Clock::now();
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::string head;
  size_t body = 0, want = SIZE_MAX;
  std::vector<char> buf(1 << 20);
  if (SendAll(fd, req)) {
    for (ssize_t n; body < want && (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) {
      if (t.first_s < 0) t.first_s = Since(start);
      if (want == SIZE_MAX) {
        head.append(buf.data(), static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = head.find("Content-Length: ");
        want = cl == std::string::npos ? SIZE_MAX - 1 : std::stoull(head.substr(cl + 16));
        body = head.size() - end - 4;
      } else {
        body += static_cast<size_t>(n);
      }
    }
    if (body == want) t.whole_s = Since(start);
  }
  close(fd);
  return t;
}

std::string DescribeTimed(const Timed& t) {
  char out[96];
  if (t.first_s < 0) return "no reply";
  if (t.whole_s < 0) {
    std::snprintf(out, sizeof out, "first byte %.2f s, cut before the end", t.first_s);
  } else {
    std::snprintf(out, sizeof out, "first byte %.2f s, whole %.2f s", t.first_s, t.whole_s);
  }
  return out;
}

// Clients from 127.0.0.src on that read their reply at about 120 KiB/s (15 KiB each 125 ms),
// asking again whenever it ends or is cut.
class SteadyReaders {
 public:
  struct Reader {
    int port;
    std::string path;
    int src;
  };
  explicit SteadyReaders(std::vector<Reader> readers) {
    for (const Reader& r : readers) threads_.emplace_back([this, r] { Run(r); });
  }
  ~SteadyReaders() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  long Asked() const { return asked_; }
  long Ended() const { return ended_; }
  long long Bytes() const { return bytes_; }

 private:
  void Run(const Reader& r) {
    std::vector<char> buf(15 << 10);
    const std::string req = "GET " + r.path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    while (!stop_) {
      int fd = Dial(r.port, "127.0.0." + std::to_string(r.src), 64 << 10, 5);
      if (fd < 0 || !SendAll(fd, req)) {
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(100ms);
        continue;
      }
      ++asked_;
      while (!stop_) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n > 0) bytes_ += n;
        std::this_thread::sleep_for(125ms);
      }
      ++ended_;
      close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> asked_{0}, ended_{0};
  std::atomic<long long> bytes_{0};
  std::vector<std::thread> threads_;
};

// Readers of blocks first to last on both faces: the explorer's /api/block/N from 127.0.0.(10+N)
// and the RPC's /block?height=N from 127.0.0.(30+N).
std::vector<SteadyReaders::Reader> OnBothFaces(int http, int rpc, int first, int last) {
  std::vector<SteadyReaders::Reader> readers;
  for (int h = first; h <= last; ++h) {
    readers.push_back({http, "/api/block/" + std::to_string(h), 10 + h});
    readers.push_back({rpc, "/block?height=" + std::to_string(h), 30 + h});
  }
  return readers;
}

struct Explorer {
  pid_t pid;  // 0 when it did not come up
  int http, rpc;
};

// An explorer node of binary on the chain in dir, up and serving; logs to `log` in dir.
Explorer StartExplorer(const std::string& label, const std::string& binary, const std::filesystem::path& dir,
                       const std::string& log) {
  const int http = FreePort(), rpc = FreePort(), p2p = FreePort();
  auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const auto start = Clock::now();
  pid_t pid = Spawn({binary, "explorer", "--datadir", dir.string(), "--http", addr(http), "--rpc", addr(rpc),
                     "--p2p", addr(p2p)},
                    (dir / log).string(), true);
  if (!WaitHealthy(http, pid, 900)) return {0, http, rpc};
  std::printf("[%s] %s: node up after %.0f s, VmRSS %.1f MiB\n", label.c_str(), binary.c_str(), Since(start),
              StatusKiB(pid, "VmRSS:") / 1024.0);
  return {pid, http, rpc};
}

// The node's peak memory over a phase and whether it is still up; stops it.
bool EndPhase(pid_t pid, int http, bool reset) {
  std::printf("  node memory: VmHWM %.1f MiB%s\n", StatusKiB(pid, "VmHWM:") / 1024.0,
              reset ? " (this phase)" : " (since start: clear_refs refused)");
  const bool alive = kill(pid, 0) == 0 && HttpGet(http, "/healthz") == 200;
  std::printf("  node still up: %s\n", alive ? "yes" : "NO");
  std::fflush(stdout);
  StopNode(pid);
  return alive;
}

// Runs a mode against this binary, then the baseline if given, on a chain grown in a folder of
// its own (argv[4] to keep it) and prints whether the goal was met.
int RunMode(int argc, char** argv, const std::string& folder,
            const std::function<bool(const std::filesystem::path&)>& grow,
            const std::function<bool(const std::string&, const std::string&, const std::filesystem::path&)>& run,
            const char* goal) {
  const std::string binary = argc > 2 ? argv[2] : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelkmint").string();
  const std::string baseline = argc > 3 ? argv[3] : "";
  const bool keep = argc > 4;
  auto dir = keep ? std::filesystem::path(argv[4])
                  : std::filesystem::temp_directory_path() / (folder + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (!grow(dir)) return 1;
  const bool met = run("this", binary, dir);
  if (!baseline.empty()) run("baseline", baseline, dir);
  std::printf("goal (%s): %s\n", goal, met ? "met" : "MISSED");
  if (!keep) std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}

// The three runs against one binary; true when every honest first byte came within 5 s.
bool RunSteady(const std::string& label, const std::string& binary, const std::filesystem::path& dir) {
  const auto [pid, http, rpc] = StartExplorer(label, binary, dir, "node.log");
  if (pid <= 0) return false;

  std::printf("[%s] (first) the first request of a 16 MiB block, nothing else running\n", label.c_str());
  std::vector<double> firsts, wholes;
  for (int h : {11, 14, 15, 16, 17}) {
    Timed t = TimedRead(http, "/api/block/" + std::to_string(h), 50);
    std::printf("  /api/block/%d: %s\n", h, DescribeTimed(t).c_str());
    firsts.push_back(t.first_s);
    wholes.push_back(t.whole_s);
  }
  std::sort(firsts.begin(), firsts.end());
  std::sort(wholes.begin(), wholes.end());
  std::printf("  median of 5: first byte %.3f s, whole %.3f s\n", firsts[2], wholes[2]);
  std::printf("  rpc /block?height=11: %s\n", DescribeTimed(TimedRead(rpc, "/block?height=11", 50)).c_str());
  std::fflush(stdout);

  std::printf("[%s] (crowd) 32 clients read one block at once, cold then warm\n", label.c_str());
  double cpu_sum[2] = {0, 0};
  for (int h : {10, 18, 19, 20, 21}) {
    for (int warm = 0; warm < 2; ++warm) {
      const std::string path = "/api/block/" + std::to_string(h);
      const double cpu0 = CpuSeconds(pid);
      std::vector<Timed> got(32);
      std::vector<std::thread> crowd;
      const auto t0 = Clock::now();
      for (int i = 0; i < 32; ++i) {
        crowd.emplace_back([&, i] { got[i] = TimedRead(http, path, 100 + i); });
      }
      for (std::thread& t : crowd) t.join();
      const double cpu = CpuSeconds(pid) - cpu0;
      cpu_sum[warm] += cpu;
      const long whole = std::count_if(got.begin(), got.end(), [](const Timed& t) { return t.whole_s >= 0; });
      std::printf("  %s %s: %ld of 32 whole in %.2f s; node CPU %.3f s, %.1f ms per reader\n", path.c_str(),
                  warm ? "warm" : "cold", whole, Since(t0), cpu, cpu * 1000 / 32);
    }
  }
  std::printf("  CPU per reader over 5 blocks: cold %.1f ms, warm %.1f ms\n", cpu_sum[0] * 1000 / 160,
              cpu_sum[1] * 1000 / 160);
  std::fflush(stdout);

  std::printf("[%s] (attack) 16 clients read blocks 2 to 9 at about 120 KiB/s\n", label.c_str());
  bool reset = static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
  bool met = true;
  {
    SteadyReaders attack(OnBothFaces(http, rpc, 2, 9));
    std::this_thread::sleep_for(10s);
    for (const auto& [port, path] : std::vector<std::pair<int, std::string>>{
             {http, "/api/block/12"}, {http, "/api/block/13"}, {http, "/api/block/3"}, {rpc, "/block?height=13"}}) {
      Timed t = TimedRead(port, path, 60);
      std::printf("  honest %s%s: %s\n", port == rpc ? "rpc " : "", path.c_str(), DescribeTimed(t).c_str());
      std::fflush(stdout);
      met = met && t.first_s >= 0 && t.first_s <= 5;
    }
    std::printf("  readers: %ld replies asked, %ld ended or cut, %.1f MiB taken\n", attack.Asked(), attack.Ended(),
                static_cast<double>(attack.Bytes()) / (1 << 20));
  }
  return EndPhase(pid, http, reset) && met;
}

int MainSteady(int argc, char** argv) {
  return RunMode(argc, argv, "zelk-steady-readers", [](const auto& dir) { return GrowFullBlocks(dir, 20); },
                 RunSteady, "every honest first byte within 5 s under the attack");
}

// A child of parent holding one deployment by miner whose description brings the block's JSON
// to json_bytes.
core::Block SingleDeployBlock(const core::Block& parent, const wallet::Wallet& miner, uint64_t nonce,
                              size_t json_bytes) {
  core::Block b = Next(parent, miner.Address(), {Deploy(miner, nonce, 0)});
  // Only the header's nonce changes length from one mining to the next: try again until exact.
  for (int round = 0; round < 8; ++round) {
    const size_t size = core::ToJson(b).size();
    if (size == json_bytes) break;
    const size_t now = b.transactions.back().op->spec->description.size();
    b = Next(parent, miner.Address(), {Deploy(miner, nonce, now + json_bytes - size)});
  }
  return b;
}

// Blocks 1 and 2 plain, block 3 a single deployment of 2 MiB of JSON, blocks 4 to 18 single
// deployments of a block's largest JSON. Each block's JSON and a newline, by height, into `json`.
bool GrowSingleDeployChain(const std::filesystem::path& dir, std::vector<std::string>& json) {
  auto chain = core::NewBlockchain(dir.string());
  if (!chain) {
    std::fprintf(stderr, "chain: %s\n", chain.error().message().c_str());
    return false;
  }
  core::Blockchain& c = **chain;
  const wallet::Wallet miner = KeyOf(0);
  const auto start = Clock::now();
  while (c.Height() < 18) {
    const uint64_t h = c.Height() + 1;
    core::Block b = h <= 2   ? Next(*c.Tip(), miner.Address())
                    : h == 3 ? SingleDeployBlock(*c.Tip(), miner, 0, size_t{2} << 20)
                             : SingleDeployBlock(*c.Tip(), miner, h - 3, core::kMaxBlockBytes);
    if (auto ok = c.AddBlock(b); !ok) {
      std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(h), ok.error().message().c_str());
      return false;
    }
  }
  json.assign(19, "");
  for (uint64_t h = 0; h <= 18; ++h) json[h] = core::ToJson(*c.BlockAtHeight(h)) + "\n";
  std::printf("chain of single-deployment blocks ready after %.0f s: block 3 %zu bytes of JSON, blocks 4 to 18 %zu\n",
              Since(start), json[3].size() - 1, json[4].size() - 1);
  return true;
}

// One GET read at full speed from `from`: the reply's body when it came whole, else nullopt.
std::optional<std::string> WholeBody(int port, const std::string& path, const std::string& from) {
  int fd = Dial(port, from, 0, 90);
  if (fd < 0) return std::nullopt;
  std::string got;
  bool ok = SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  while (ok && ReadSome(fd, got, 1 << 20)) {
  }
  close(fd);
  const size_t end = got.find("\r\n\r\n");
  const size_t cl = got.find("Content-Length: ");
  if (!ok || got.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos || cl == std::string::npos ||
      got.size() - end - 4 != std::stoull(got.substr(cl + 16))) {
    return std::nullopt;
  }
  return got.substr(end + 4);
}

// 40 s of an honest client from 127.60.0.1 downloading blocks 18, 14 and 3 in turn beside the
// readers and, when `attackers` > 0, churning waiters asking blocks 14 to 17 from one address
// (127.100.0.1) or each from its own (127.100.0.1 and on, a hundred /16 networks). True when
// every download that started came whole and correct and at least 6 did.
bool ChurnPhase(const std::vector<std::string>& json, int port, bool rpc, int attackers, bool one_address, pid_t pid) {
  auto path = [rpc](int h) { return (rpc ? "/block?height=" : "/api/block/") + std::to_string(h); };
  // Each asks again at once when the node sends it any byte or closes it.
  std::unique_ptr<NeverReaders> churn;
  if (attackers > 0) {
    std::vector<Route> routes;
    for (int h = 14; h <= 17; ++h) routes.push_back({port, "GET " + path(h) + " HTTP/1.1\r\nHost: a\r\n\r\n"});
    auto from = [one_address](int i) {
      return one_address ? std::string("127.100.0.1")
                         : "127." + std::to_string(100 + i % 100) + "." + std::to_string(i / 100) + ".1";
    };
    churn = std::make_unique<NeverReaders>(std::move(routes), attackers, Comeback{from, true, 5ms});
    std::this_thread::sleep_for(5s);
  }
  const double cpu0 = CpuSeconds(pid);
  int started = 0, whole = 0;
  std::vector<double> times;
  std::string failed;
  for (auto end = Clock::now() + 40s; Clock::now() < end;) {
    for (int h : {18, 14, 3}) {
      if (Clock::now() >= end) break;
      const auto t0 = Clock::now();
      ++started;
      std::optional<std::string> body = WholeBody(port, path(h), "127.60.0.1");
      if (body && *body == json[h]) {
        ++whole;
        times.push_back(Since(t0));
      } else {
        failed += " " + std::to_string(h) + (body ? " (wrong bytes)" : " (cut or refused)") + " after " +
                  std::to_string(static_cast<int>(Since(t0))) + " s;";
      }
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("  %s, %s: %d of %d whole and correct", rpc ? "rpc" : "explorer",
              attackers == 0 ? "no attack (control)"
                             : (std::to_string(attackers) + " churning waiters from " +
                                (one_address ? "one address" : std::to_string(attackers) + " addresses"))
                                   .c_str(),
              whole, started);
  if (!times.empty()) {
    std::printf("; time s min %.2f median %.2f max %.2f", times.front(), times[times.size() / 2], times.back());
  }
  std::printf("; node CPU %.1f s\n", CpuSeconds(pid) - cpu0);
  if (!failed.empty()) std::printf("    failed:%s\n", failed.c_str());
  if (churn) std::printf("    attack: %ld connections made\n", churn->Dials());
  std::fflush(stdout);
  churn.reset();
  std::this_thread::sleep_for(3s);
  return whole == started && whole >= 6;
}

// The node under 16 steady readers, then the churning waiters from one address and from 560,
// on the explorer and on the RPC; true when every phase met the goal.
bool RunChurn(const std::string& label, const std::string& binary, const std::filesystem::path& dir,
              const std::vector<std::string>& json) {
  const auto [pid, http, rpc] = StartExplorer(label, binary, dir, "node-" + label + ".log");
  if (pid <= 0) return false;
  bool reset = static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
  std::printf("[%s] %s: 16 readers of blocks 6 to 13 at about 120 KiB/s (explorer and rpc)\n", label.c_str(),
              binary.c_str());
  bool met = true;
  {
    SteadyReaders steady(OnBothFaces(http, rpc, 6, 13));
    std::this_thread::sleep_for(10s);
    for (bool on_rpc : {false, true}) {
      const int port = on_rpc ? rpc : http;
      met = ChurnPhase(json, port, on_rpc, 0, false, pid) && met;
      met = ChurnPhase(json, port, on_rpc, 560, true, pid) && met;
      met = ChurnPhase(json, port, on_rpc, 560, false, pid) && met;
    }
    std::printf("  readers: %ld replies asked, %ld ended or cut, %.1f MiB taken\n", steady.Asked(), steady.Ended(),
                static_cast<double>(steady.Bytes()) / (1 << 20));
  }
  std::printf("  node memory: VmHWM %.1f MiB%s\n", StatusKiB(pid, "VmHWM:") / 1024.0,
              reset ? " (over the phases)" : " (since start: clear_refs refused)");
  std::fflush(stdout);
  StopNode(pid);
  return met;
}

// bench_block_reply_stress churn [zelkmint] [baseline zelkmint] [folder to keep the chain in]
int MainChurn(int argc, char** argv) {
  const std::string binary =
      argc > 2 ? argv[2] : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelkmint").string();
  const std::string baseline = argc > 3 ? argv[3] : "";
  const bool keep = argc > 4;
  auto dir = keep ? std::filesystem::path(argv[4])
                  : std::filesystem::temp_directory_path() / ("zelk-churning-waiters-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<std::string> json;
  if (!GrowSingleDeployChain(dir, json)) return 1;
  const bool met = RunChurn("this", binary, dir, json);
  if (!baseline.empty()) RunChurn("baseline", baseline, dir, json);
  std::printf("goal (every honest download that started whole and correct, at least 6 a phase): %s\n",
              met ? "met" : "MISSED");
  if (!keep) std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}

// Grows the chain in dir to a plain block and `large` one-deployment blocks.
bool GrowOneDeployBlocks(const std::filesystem::path& dir, int large) {
  return GrowChain(dir, "grown-onetx-", large, [](const core::Block& parent, const wallet::Wallet& miner, uint64_t i) {
    return SingleDeployBlock(parent, miner, i, core::kMaxBlockBytes);
  });
}

// The control and the attack against one binary; true when the honest first bytes came within 5 s.
bool RunOneDeploy(const std::string& label, const std::string& binary, const std::filesystem::path& dir) {
  const auto [pid, http, rpc] = StartExplorer(label, binary, dir, "node.log");
  if (pid <= 0) return false;

  double cpu0 = CpuSeconds(pid);
  Timed control = TimedRead(http, "/api/block/18", 50);
  std::printf("[%s] (control) /api/block/18, nothing else running: %s; node CPU %.3f s\n", label.c_str(),
              DescribeTimed(control).c_str(), CpuSeconds(pid) - cpu0);
  std::fflush(stdout);

  std::printf("[%s] (attack) 16 clients read blocks 2 to 17 at about 120 KiB/s\n", label.c_str());
  bool reset = static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
  bool met = true;
  {
    std::vector<SteadyReaders::Reader> readers;
    for (int h = 2; h <= 9; ++h) readers.push_back({http, "/api/block/" + std::to_string(h), 10 + h});
    for (int h = 10; h <= 17; ++h) readers.push_back({rpc, "/block?height=" + std::to_string(h), 20 + h});
    cpu0 = CpuSeconds(pid);
    const auto t0 = Clock::now();
    SteadyReaders attack(readers);
    std::this_thread::sleep_for(10s);
    const double alone = CpuSeconds(pid) - cpu0;
    const long long alone_bytes = attack.Bytes();
    std::printf("  the attack alone for 10 s: node CPU %.3f s, %.1f MiB taken\n", alone,
                static_cast<double>(alone_bytes) / (1 << 20));
    for (const auto& [port, path] :
         std::vector<std::pair<int, std::string>>{{http, "/api/block/19"}, {rpc, "/block?height=18"}}) {
      Timed t = TimedRead(port, path, 60);
      std::printf("  honest %s%s: %s\n", port == rpc ? "rpc " : "", path.c_str(), DescribeTimed(t).c_str());
      std::fflush(stdout);
      met = met && t.first_s >= 0 && t.first_s <= 5;
    }
    std::printf("  readers: %ld replies asked, %ld ended or cut, %.1f MiB taken in %.0f s; node CPU %.3f s in all\n",
                attack.Asked(), attack.Ended(), static_cast<double>(attack.Bytes()) / (1 << 20), Since(t0),
                CpuSeconds(pid) - cpu0);
  }
  return EndPhase(pid, http, reset) && met;
}

int MainOneDeploy(int argc, char** argv) {
  return RunMode(argc, argv, "zelk-one-deploy", [](const auto& dir) { return GrowOneDeployBlocks(dir, 18); },
                 RunOneDeploy, "the honest first bytes within 5 s under the attack");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "steady") return MainSteady(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "onetx") return MainOneDeploy(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "churn") return MainChurn(argc, argv);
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
