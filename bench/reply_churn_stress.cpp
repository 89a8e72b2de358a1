// Reply builds under churn, against a real node with a full pool and a full address book:
// 24 peers from 24 /16s ask "getmempool" (a pool of 47,200 transactions: 16 MiB replies) and
// read each reply 29.5 s later, 100 peers loop "getpeers" (a book of 1,000 addresses of 260
// bytes), and a new transaction enters the pool every 0.25 s. Meanwhile an honest node does
// its initial sync of 45 blocks from the victim and an honest peer asks every 2 s.
// Prints the CPU cost of one "getpeers" reply, the sync time with and without the attack,
// "/getwork" waits, which links the node cut and why (from its verbose log), and the node's
// CPU and peak memory (VmHWM).
//
//   bench_reply_churn_stress [path/to/zelkmint] [attack seconds]
//   (default: the zelkmint next to it, 75)
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_chain.h"
#include "core/blockchain.h"
#include "core/genesis.h"
#include "p2p/message.h"
#include "stress_util.h"

namespace {

using namespace zelk;
using namespace zelk::stress;
using namespace zelk::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSenders = 2950;
constexpr size_t kPoolTxs = 47'200;  // 16 per sender
constexpr int kBlocks = 45;
constexpr int kAskers = 24;
constexpr int kLoopers = 100;

std::string Hello(const std::string& id, const std::string& listen = "") {
  return FrameOf(R"({"type":"hello","payload":{"version":1,"height":0,"listen_addr":")" + listen +
                 R"(","node_id":")" + id + R"("}})");
}

const std::string kGetMempoolFrame = FrameOf(R"({"type":"getmempool","payload":{}})");
const std::string kGetPeersFrame = FrameOf(R"({"type":"getpeers","payload":{}})");

// Reads frames until one of the given type has arrived whole; false when the link ends (or a
// read times out). Bodies of other frames are dropped.
bool ReadUntil(int fd, std::string_view type, size_t* bytes = nullptr) {
  const std::string mark = "{\"type\":\"" + std::string(type) + "\"";
  for (;;) {
    unsigned char head[4];
    size_t got = 0;
    while (got < 4) {
      ssize_t n = recv(fd, head + got, 4 - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    size_t len = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
    std::string start;
    std::vector<char> buf(1 << 20);
    size_t left = len;
    while (left > 0) {
      ssize_t n = recv(fd, buf.data(), std::min(left, buf.size()), 0);
      if (n <= 0) return false;
      if (start.size() < mark.size()) start.append(buf.data(), std::min<size_t>(n, mark.size()));
      left -= static_cast<size_t>(n);
    }
    if (start.compare(0, mark.size(), mark) == 0) {
      if (bytes) *bytes = len;
      return true;
    }
  }
}

struct Cpu {
  double user = 0, sys = 0;  // seconds
};

Cpu CpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::string field;
  Cpu c;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) c.user = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    if (i == 15) c.sys = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return c;
}

long HeightOf(int rpc) {
  std::string s = HttpGetBody(rpc, "/status");
  auto at = s.find("\"height\":");
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 9);
}

// An honest node that syncs from the victim; seconds until it holds every block, or -1.
double SyncSeconds(const std::string& binary, const fs::path& dir, int victim_p2p, int* sync_p2p,
                   std::string* log) {
  fs::path d = dir / ("sync-" + std::to_string(*sync_p2p));
  fs::create_directories(d);
  int p2p = FreePort(), rpc = FreePort();
  *sync_p2p = p2p;
  *log = (d / "node.log").string();
  auto start = Clock::now();
  pid_t pid = StartNode(binary, d, p2p, rpc, *log, {"--seeds=127.0.0.1:" + std::to_string(victim_p2p)});
  if (!WaitHealthy(rpc, pid)) return -1;
  double took = -1;
  while (Clock::now() - start < 180s) {
    if (HeightOf(rpc) >= kBlocks) {
      took = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  StopNode(pid);
  return took;
}

// Peers that loop one request, each reconnecting when cut.
class Loopers {
 public:
  Loopers(int p2p, int count, std::string tag, std::function<std::string(int)> from,
          std::string request, std::string reply, std::chrono::milliseconds read_after)
      : stop_(false) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([=, this] {
        while (!stop_) {
          int fd = Dial(p2p, from(i), 0, 60);
          if (fd < 0) {
            std::this_thread::sleep_for(100ms);
            continue;
          }
          char id[16];
          std::snprintf(id, sizeof id, "%s%03d", tag.c_str(), i);
          bool ok = SendAll(fd, Hello(id));
          ++links_;
          while (ok && !stop_) {
            ok = SendAll(fd, request);
            for (auto until = Clock::now() + read_after; ok && !stop_ && Clock::now() < until;) {
              std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
            }
            if (ok && !stop_) ok = ReadUntil(fd, reply);
            if (ok) ++replies_;
          }
          close(fd);
        }
      });
    }
  }
  ~Loopers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long replies() const { return replies_.load(); }
  long links() const { return links_.load(); }

 private:
  std::atomic<bool> stop_;
  std::atomic<long> replies_{0};
  std::atomic<long> links_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : (fs::read_symlink("/proc/self/exe").parent_path() / "zelkmint").string();
  const int attack_s = argc > 2 ? std::atoi(argv[2]) : 75;
  auto dir = fs::temp_directory_path() / ("zelk-reply-churn-" + std::to_string(getpid()));
  fs::create_directories(dir / "victim");

  // The chain: a block paying wallet 0, one in which it pays every sender, then empty blocks.
  std::vector<wallet::Wallet> senders;
  for (int i = 0; i <= kSenders; ++i) senders.push_back(KeyOf(i));
  std::vector<core::Transaction> funding(kSenders);
  Parallel(funding.size(), [&](size_t i) {
    funding[i] = Transfer(senders[0], senders[i + 1].Address(), 1'000'000, 1, i);
  });
  {
    auto chain = core::NewBlockchain((dir / "victim").string());
    if (!chain) Die(chain.error().message());
    std::vector<core::Block> blocks;
    blocks.push_back(Next(core::GenesisBlock(), senders[0].Address()));
    blocks.push_back(Next(blocks.back(), senders[0].Address(), std::move(funding)));
    while (blocks.size() < kBlocks) blocks.push_back(Next(blocks.back(), senders[0].Address()));
    for (const core::Block& b : blocks) {
      if (auto ok = (*chain)->AddBlock(b); !ok) Die(ok.error().message());
    }
  }
  std::vector<core::TxPtr> pool(kPoolTxs);
  Parallel(pool.size(), [&](size_t i) {
    pool[i] = std::make_shared<core::Transaction>(
        Transfer(senders[1 + i % kSenders], senders[0].Address(), 100, 1 + i % 97, i / kSenders));
  });
  // One new transaction every 0.25 s: the next nonce of one sender after another.
  const size_t churn_count = static_cast<size_t>(attack_s + 120) * 4;
  std::vector<std::string> churn(churn_count);
  Parallel(churn.size(), [&](size_t i) {
    auto tx = std::make_shared<core::Transaction>(Transfer(
        senders[1 + i % kSenders], senders[0].Address(), 100, 50, kPoolTxs / kSenders + i / kSenders));
    churn[i] = FrameOf(p2p::Body(p2p::Encode(p2p::kNewTx, p2p::NewTxPayload{tx})));
  });

  const int p2p = FreePort(), rpc = FreePort();
  const std::string log = (dir / "victim.log").string();
  // Dials nobody: the addresses in its book are made up.
  pid_t pid = StartNode(binary, dir / "victim", p2p, rpc, log, {"--maxpeers=-1"});
  if (!WaitHealthy(rpc, pid)) return 1;

  // A loader hands the node its pool, then stays to feed it new transactions.
  int loader = Connect(p2p, 250, 120);
  {
    bool ok = loader >= 0 && SendAll(loader, Hello("loader-1"));
    for (size_t at = 0; ok && at < pool.size(); at += 12'000) {
      std::vector<core::TxPtr> part(pool.begin() + at, pool.begin() + std::min(pool.size(), at + 12'000));
      ok = SendAll(loader, FrameOf(p2p::Body(p2p::Encode(p2p::kMempool, p2p::MemPoolPayload{part}))));
    }
    ok = ok && SendAll(loader, kGetMempoolFrame) && ReadUntil(loader, "mempool");
    if (!ok) Die("loading the pool");
  }
  pool.clear();
  std::atomic<bool> loader_done{false};
  std::thread drain([&] {
    char buf[65536];
    while (!loader_done && recv(loader, buf, sizeof buf, 0) > 0) {
    }
  });
  // The book: 10 tellers from 10 hosts, 100 addresses of 260 bytes each.
  for (int t = 0; t < 10; ++t) {
    std::string msg = R"({"type":"peers","payload":{"addrs":[)";
    for (int i = 0; i < 100; ++i) {
      std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + "-";
      host += std::string(255 - host.size(), 'a');  // 260 bytes in a reply with quotes and comma
      msg += (i ? ",\"" : "\"") + host + ":1\"";
    }
    msg += "]}}";
    int fd = Connect(p2p, 200 + t, 30);
    if (fd < 0 || !SendAll(fd, Hello("teller-" + std::to_string(t)) + FrameOf(msg) + kGetPeersFrame) ||
        !ReadUntil(fd, "peers")) {
      Die("filling the book");
    }
    close(fd);
  }
  std::string status = HttpGetBody(rpc, "/status");
  std::printf("victim before the attack: %s", status.c_str());
  std::string known = HttpGetBody(rpc, "/peers");
  std::printf("victim's address book: %zu bytes in \"/peers\"\n", known.size());

  auto looper_from = [](int i) { return "127.60." + std::to_string(i) + ".1"; };
  {
    // The cost of one "getpeers" reply: 100 peers looping it for 5 s, nothing else going on,
    // once their links are set up.
    Loopers loopers(p2p, kLoopers, "loop-", looper_from, kGetPeersFrame, "peers", 0ms);
    std::this_thread::sleep_for(3s);
    const Cpu c0 = CpuOf(pid);
    const long r0 = loopers.replies();
    std::this_thread::sleep_for(5s);
    const Cpu c1 = CpuOf(pid);
    const long replies = loopers.replies() - r0;
    loopers.Stop();
    double n = static_cast<double>(std::max(1L, replies));
    std::printf("getpeers alone: %ld replies in 5 s; node CPU per reply %.3f ms user, %.3f ms system\n",
                replies, (c1.user - c0.user) * 1000 / n, (c1.sys - c0.sys) * 1000 / n);
  }

  int sync_port = 0;
  std::string sync_log;
  std::set<int> sync_ports;
  double calm = SyncSeconds(binary, dir, p2p, &sync_port, &sync_log);
  sync_ports.insert(sync_port);
  std::printf("honest initial sync of %d blocks without the attack: %.2f s\n", kBlocks, calm);

  // The attack.
  const Cpu cpu0 = CpuOf(pid);
  const auto attack_start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (size_t i = 0; i < churn.size() && !stop; ++i) {
      if (!SendAll(loader, churn[i])) break;
      std::this_thread::sleep_for(250ms);
    }
  });
  Loopers askers(p2p, kAskers, "ask-", [](int i) { return "127." + std::to_string(20 + i) + ".0.1"; },
                 kGetMempoolFrame, "mempool", 29'500ms);
  Loopers loopers(p2p, kLoopers, "loop-", looper_from, kGetPeersFrame, "peers", 0ms);
  std::atomic<long> honest_cuts{0}, honest_replies{0};
  WaitTimes honest_waits;
  std::mutex honest_mu;
  std::thread honest([&] {
    while (!stop) {
      int fd = Dial(p2p, "127.3.0.1", 0, 30);
      if (fd < 0) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      bool ok = SendAll(fd, Hello("honest-1"));
      while (ok && !stop) {
        auto t0 = Clock::now();
        ok = SendAll(fd, FrameOf(R"({"type":"getblock","payload":{"height":45}})")) && ReadUntil(fd, "block");
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (ok) {
          ++honest_replies;
          std::lock_guard<std::mutex> g(honest_mu);
          honest_waits.Add(ms);
        }
        for (auto until = t0 + 2s; ok && !stop && Clock::now() < until;) std::this_thread::sleep_for(50ms);
      }
      if (!stop) ++honest_cuts;
      close(fd);
    }
  });
  WaitTimes getwork;
  std::thread worker([&] {
    const std::string path = "/getwork?address=" + senders[0].Address();
    while (!stop) {
      getwork.Add(TimedGet(rpc, path, "127.4.0.1", 30));
      std::this_thread::sleep_for(1s);
    }
  });
  // The askers' first replies are read 29.5 s in: the sync starts once the churn is going.
  std::this_thread::sleep_for(35s);
  double attacked = SyncSeconds(binary, dir, p2p, &sync_port, &sync_log);
  sync_ports.insert(sync_port);
  while (Clock::now() - attack_start < std::chrono::seconds(attack_s)) std::this_thread::sleep_for(100ms);
  const Cpu cpu1 = CpuOf(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - attack_start).count();
  // Links the bench itself closes from here on are no cuts.
  const auto log_end = static_cast<std::streamoff>(fs::file_size(log));
  stop = true;
  feeder.join();
  honest.join();
  worker.join();
  askers.Stop();
  loopers.Stop();

  bool alive = kill(pid, 0) == 0 && HttpGet(rpc, "/status") == 200;
  long hwm = StatusKiB(pid, "VmHWM:");
  std::printf("under the attack (%.0f s):\n", wall);
  std::printf("  honest initial sync: %.2f s (target at most %.2f s)\n", attacked, 2 * calm + 10);
  std::printf("  honest peer: %ld replies to \"getblock\" every 2 s, wait median %ld ms, slowest %ld ms, "
              "cut %ld times\n",
              honest_replies.load(), honest_waits.At(0.5), honest_waits.At(1.0), honest_cuts.load());
  std::printf("  \"/getwork\": %zu answered, %d lost; median %ld ms, slowest %ld ms\n", getwork.ms.size(),
              getwork.lost, getwork.At(0.5), getwork.At(1.0));
  std::printf("  getmempool askers: %ld replies, %ld links; getpeers loopers: %ld replies, %ld links\n",
              askers.replies(), askers.links(), loopers.replies(), loopers.links());
  std::printf("  node CPU %.1f s user + %.1f s system (%.0f%% of one core); VmHWM %.1f MiB; up afterwards: %s\n",
              cpu1.user - cpu0.user, cpu1.sys - cpu0.sys,
              100 * (cpu1.user - cpu0.user + cpu1.sys - cpu0.sys) / wall, hwm / 1024.0, alive ? "yes" : "NO");

  // Why links were cut: "closing link to ID: REASON", by the kind of peer the ID belongs to.
  std::map<std::string, std::string> kind_of;  // short id -> kind
  std::map<std::string, int> reasons;
  std::map<std::string, int> dropped;
  int honest_cut_lines = 0;
  std::ifstream in(log);
  auto squeeze = [](std::string text) {
    for (size_t k = 0; k < text.size(); ++k) {
      if (!std::isdigit(static_cast<unsigned char>(text[k]))) continue;
      size_t end = k;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      text.replace(k, end - k, "N");
    }
    return text;
  };
  for (std::string line; in.tellg() < log_end && std::getline(in, line);) {
    if (auto at = line.find("peer connected: "); at != std::string::npos) {
      std::string id = line.substr(at + 16, line.find(' ', at + 16) - at - 16);
      std::string kind = id.substr(0, id.find_first_of("-0123456789"));
      for (int port : sync_ports) {
        if (line.find("127.0.0.1:" + std::to_string(port) + ")") != std::string::npos) kind = "sync-node";
      }
      kind_of[id] = kind.empty() ? "other" : kind;
      continue;
    }
    if (auto at = line.find("dropping a "); at != std::string::npos) {
      dropped[squeeze(line.substr(at))]++;
      continue;
    }
    auto at = line.find("closing link to ");
    if (at == std::string::npos) continue;
    auto colon = line.find(": ", at);
    std::string id = line.substr(at + 16, colon - at - 16);
    std::string kind = kind_of.contains(id) ? kind_of[id] : "?";
    std::string reason = colon == std::string::npos ? "" : line.substr(colon + 2);
    // A peer that closes with bytes unread leaves a reset behind: it left, the node cut nothing.
    const bool left = reason.find("by peer") != std::string::npos ||
                      reason.find("broken pipe") != std::string::npos;
    if (!left && (kind == "sync-node" || kind == "honest")) ++honest_cut_lines;
    reasons[kind + (left ? " (left): " : ": ") + squeeze(reason)]++;
  }
  std::printf("  honest links cut (node's log): %d\n", honest_cut_lines);
  for (const auto& [reason, n] : reasons) std::printf("  closed %5d x %s\n", n, reason.c_str());
  for (const auto& [what, n] : dropped) std::printf("  %5d x %s\n", n, what.c_str());
  loader_done = true;
  shutdown(loader, SHUT_RDWR);
  drain.join();
  close(loader);
  StopNode(pid);
  fs::remove_all(dir);
  return alive ? 0 : 1;
}
