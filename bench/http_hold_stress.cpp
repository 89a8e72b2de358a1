// Attackers that hold the HTTP slots of a real explorer node (its explorer and RPC) and of a
// market service cheaply, each connection opened again the moment it is cut, while honest
// probes from an address of their own time their requests. Phases, `attackers` connections a
// server, from as many addresses and then all from one:
//  - kept-alive heads: each connection sends "GET /healthz" with the first byte of a next
//    request and never reads; every 4 s it sends the rest of that request and one byte more.
//    Against the explorer, the RPC and the market at once.
//  - front-loaded bodies: "POST /tx" announcing 65,536 bytes, 4 KiB at once, then 1,100 bytes
//    a second, against the RPC.
// Then a client reads the 16 MiB JSON of the chain's largest block at 128 KiB/s for 45 s and
// then the rest at once (the write time-out ends a reply at 60 s), while clients that never
// read ask for the explorer's block lists under distinct limits (lists of the same blocks share
// one reply, so they no longer fill the reply budget): how much it got, and when and how it
// ended.
// Per probe: p50 and max wait, the share answered within 2 s, the unanswered ones; per phase
// the peak resident memory (VmHWM) of the node and of the market. Goal: 90% within 2 s.
//
//   bench_http_hold_stress [path/to/zelkmint] [attackers, default 600] [seconds a phase, default
//   20]
#include <poll.h>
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_chain.h"
#include "core/blockchain.h"
#include "core/genesis.h"
#include "http_attack.h"
#include "stress_util.h"

namespace {

using namespace zelk;
using namespace zelk::stress;
using namespace zelk::bench;
using namespace zelk::stress::http;
using namespace std::chrono_literals;

struct Servers {
  pid_t node, market;
  int explorer, rpc, market_port;
};

// Runs the attacks for `seconds` while the probes ask; true when every probe met the goal.
using Attacks = std::vector<std::unique_ptr<Attack>>;

bool RunPhase(const char* name, const Servers& s,
              const std::function<Attacks(bool one_address)>& start, bool one_address,
              const std::vector<Probe>& probes, int seconds) {
  ResetPeak(s.node);
  ResetPeak(s.market);
  std::atomic<bool> done{false};
  std::vector<WaitTimes> waits(probes.size());
  long dials = 0, cuts = 0;
  {
    auto attacks = start(one_address);
    std::this_thread::sleep_for(2s);  // the attack fills every slot and the accept queues
    std::vector<std::thread> probing;
    for (size_t i = 0; i < probes.size(); ++i) {
      probing.emplace_back([&, i] { waits[i] = ProbeUntil(probes[i], done); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    done = true;
    for (auto& t : probing) t.join();
    for (auto& a : attacks) dials += a->Dials(), cuts += a->Cuts();
  }
  std::printf("%s, from %s\n", name, one_address ? "one address" : "many addresses");
  std::printf("  attack: %ld connections made, %ld cut by the servers\n", dials, cuts);
  bool met = true;
  for (size_t i = 0; i < probes.size(); ++i) {
    std::printf("  %-22s %s\n", probes[i].name, Describe(waits[i]).c_str());
    met = ShareWithin(waits[i]) >= kShareGoal && met;
  }
  std::printf("  VmHWM: node %.1f MiB, market %.1f MiB\n", StatusKiB(s.node, "VmHWM:") / 1024.0,
              StatusKiB(s.market, "VmHWM:") / 1024.0);
  std::fflush(stdout);
  std::this_thread::sleep_for(3s);  // the servers let go of the cut connections
  return met;
}

// Reads the reply to `request` at `rate` bytes a second for `steady`, then the rest as fast as
// it comes: the bytes got, and how it ended.
struct SteadyRead {
  size_t got = 0, expected = 0;
  double seconds = 0;
  bool whole = false;
  bool cut_while_steady = false;
};

SteadyRead ReadSteadily(int port, const std::string& request, size_t rate,
                        std::chrono::seconds steady) {
  SteadyRead r;
  const auto start = Clock::now();
  int fd = Dial(port, "127.0.0.98", 0, 10);
  if (fd < 0 || !SendAll(fd, request)) return r;
  std::string head;
  std::string buf(1 << 20, '\0');
  for (auto next = Clock::now();; next += 125ms) {
    std::this_thread::sleep_until(next);
    const bool slow = Clock::now() - start < steady;
    const size_t step = slow ? rate / 8 : SIZE_MAX;
    size_t took = 0;
    ssize_t n = 1;
    while (took < step &&
           (n = recv(fd, buf.data(), std::min(step - took, buf.size()), MSG_DONTWAIT)) > 0) {
      took += static_cast<size_t>(n);
      if (head.size() < 4096) head.append(buf.data(), std::min<size_t>(n, 4096));
    }
    r.got += took;
    if (r.expected == 0 && head.find("\r\n\r\n") != std::string::npos) {
      size_t at = head.find("Content-Length: ");
      if (at != std::string::npos) {
        r.expected = std::stoul(head.substr(at + 16)) + head.find("\r\n\r\n") + 4;
      }
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
        (r.expected > 0 && r.got >= r.expected)) {
      r.cut_while_steady = slow;
      break;
    }
  }
  close(fd);
  r.whole = r.expected > 0 && r.got >= r.expected;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

bool RunReaderPhase(const Servers& s, int fillers) {
  ResetPeak(s.node);
  std::atomic<bool> done{false};
  WaitTimes probe;
  SteadyRead read;
  long dials = 0, cuts = 0;
  {
    std::thread reader([&] {
      read = ReadSteadily(s.explorer,
                          "GET /api/block/2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                          128 << 10, 45s);
    });
    std::this_thread::sleep_for(1s);  // its reply is under way before the others ask
    // Lists under distinct limits are distinct replies of 16 MiB each: the fillers fill the
    // budget, and the askers, asking again every 2 s, keep replies waiting for room.
    std::atomic<int> next{0};
    Script never_read{[&next] {
                        return "GET /api/blocks?limit=" + std::to_string(3 + next++ % 197) +
                               " HTTP/1.1\r\nHost: a\r\n\r\n";
                      },
                      [](long) { return std::string(); }, 2000ms, false, 4096};
    Attack fill(s.explorer, never_read, fillers, false);
    never_read.redial = true;
    Attack ask(s.explorer, never_read, fillers / 4, true);
    std::thread p([&] {
      probe = ProbeUntil({"explorer /healthz", s.explorer,
                          "GET /healthz HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n"},
                         done);
    });
    reader.join();
    done = true;
    p.join();
    dials = fill.Dials() + ask.Dials();
    cuts = fill.Cuts() + ask.Cuts();
  }
  std::printf(
      "a client reading the 16 MiB block at 128 KiB/s for 45 s, %d never reading block lists\n",
      fillers);
  std::printf("  never reading: %ld connections made, %ld cut by the node\n", dials, cuts);
  std::printf("  reader: %s, %zu of %zu bytes in %.1f s\n",
              read.whole               ? "got all of it"
              : read.cut_while_steady ? "CUT while reading steadily"
                                      : "cut",
              read.got, read.expected, read.seconds);
  std::printf("  %-22s %s\n", "explorer /healthz", Describe(probe).c_str());
  std::printf("  VmHWM: node %.1f MiB\n", StatusKiB(s.node, "VmHWM:") / 1024.0);
  std::fflush(stdout);
  return read.whole;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary =
      argc > 1
          ? argv[1]
          : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelkmint").string();
  const int attackers = argc > 2 ? std::atoi(argv[2]) : 600;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  auto dir = std::filesystem::temp_directory_path() /
             ("zelk-http-hold-stress-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    const wallet::Wallet miner = KeyOf(0);
    core::Block b1 = Next(core::GenesisBlock(), miner.Address());
    core::Block b2 = LargestBlock(b1, miner);
    auto chain = core::NewBlockchain(dir.string());
    if (!chain) Die("chain: " + chain.error().message());
    for (const core::Block* b : {&b1, &b2}) {
      if (auto ok = (*chain)->AddBlock(*b); !ok) Die("block: " + ok.error().message());
    }
  }
  Servers s;
  s.explorer = FreePort(), s.rpc = FreePort(), s.market_port = FreePort();
  auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  s.node = Spawn({binary, "explorer", "--datadir", dir.string(), "--http", addr(s.explorer), "--rpc",
                  addr(s.rpc), "--p2p", addr(FreePort())},
                 (dir / "node.log").string());
  s.market = Spawn({binary, "market", "--http", addr(s.market_port)}, (dir / "market.log").string());
  if (!WaitHealthy(s.explorer, s.node, 120) || !WaitHealthy(s.market_port, s.market, 20)) {
    kill(s.node, SIGKILL);
    kill(s.market, SIGKILL);
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::printf("node and market up; %d attackers a server, %d s a phase\n", attackers, seconds);
  std::fflush(stdout);

  const std::vector<Probe> everywhere = {
      {"explorer /healthz", s.explorer,
       "GET /healthz HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n"},
      {"rpc GET /status", s.rpc, "GET /status HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n"},
      {"rpc POST /tx", s.rpc,
       "POST /tx HTTP/1.1\r\nHost: p\r\nConnection: close\r\nContent-Type: "
       "application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"market /healthz", s.market_port,
       "GET /healthz HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n"},
  };
  const std::vector<Probe> rpc(everywhere.begin() + 1, everywhere.begin() + 3);
  auto heads = [&](bool one) {
    Attacks a;
    for (int port : {s.explorer, s.rpc, s.market_port}) {
      a.push_back(std::make_unique<Attack>(port, KeptAliveHeads(), attackers, one));
    }
    return a;
  };
  auto bodies = [&](bool one) {
    Attacks a;
    a.push_back(std::make_unique<Attack>(s.rpc, FrontLoadedBodies(), attackers, one));
    return a;
  };
  bool met = true;
  for (bool one : {false, true})
    met =
        RunPhase("kept-alive heads trickling a next request", s, heads, one, everywhere, seconds) &&
        met;
  for (bool one : {false, true})
    met = RunPhase("front-loaded bodies at 1,100 B/s on the rpc", s, bodies, one, rpc, seconds) &&
          met;
  bool whole = RunReaderPhase(s, 32);

  bool alive = kill(s.node, 0) == 0 && kill(s.market, 0) == 0 &&
               HttpGet(s.explorer, "/healthz") == 200 && HttpGet(s.market_port, "/healthz") == 200;
  std::printf("servers still up at the end: %s\n", alive ? "yes" : "NO");
  std::printf(
      "goals (90%% of probes within 2 s in every phase; the steady reader gets its reply): %s, "
      "%s\n",
      met ? "met" : "MISSED", whole ? "met" : "MISSED");
  StopNode(s.node);
  StopNode(s.market);
  std::filesystem::remove_all(dir);
  return met && whole && alive ? 0 : 1;
}
