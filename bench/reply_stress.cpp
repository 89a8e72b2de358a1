// Peers that ask and never read, against a real node with a full pool: 128 peers from as many
// addresses each tell the node 100 long addresses, then send "getmempool" (a pool of 50,000
// transactions), "getblock" (a block of about 1.5 MB) and "getpeers" back to back without
// reading a byte, and connect again whenever the node cuts them. A watcher asks "/status"
// throughout. Prints the node's peak resident memory (VmHWM), the "/status" waits, and why
// the node cut its links (from its verbose log).
//
//   bench_reply_stress [path/to/zelkmint] [seconds]   (default: the zelkmint next to it, 45)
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
#include <map>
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

constexpr int kPeers = 128;
constexpr int kSenders = 3300;  // paid in one block of about 1.5 MB
constexpr size_t kPoolTxs = 50'000;

std::string Hello(const std::string& id) {
  return FrameOf(R"({"type":"hello","payload":{"version":1,"height":0,"listen_addr":"","node_id":")" +
                 id + R"("}})");
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelkmint").string();
  int seconds = argc > 2 ? std::atoi(argv[2]) : 45;
  auto dir = std::filesystem::temp_directory_path() / ("zelk-reply-stress-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  // The chain: a block paying wallet 0, then one in which it pays every sender.
  std::vector<wallet::Wallet> senders;
  for (int i = 0; i <= kSenders; ++i) senders.push_back(KeyOf(i));
  std::vector<core::Transaction> funding(kSenders);
  Parallel(funding.size(), [&](size_t i) {
    funding[i] = Transfer(senders[0], senders[i + 1].Address(), 1'000'000, 1, i);
  });
  {
    auto chain = core::NewBlockchain(dir.string());
    if (!chain) {
      std::fprintf(stderr, "chain: %s\n", chain.error().message().c_str());
      return 1;
    }
    core::Block b1 = Next(core::GenesisBlock(), senders[0].Address());
    core::Block b2 = Next(b1, senders[0].Address(), std::move(funding));
    for (const core::Block* b : {&b1, &b2}) {
      if (auto ok = (*chain)->AddBlock(*b); !ok) {
        std::fprintf(stderr, "block: %s\n", ok.error().message().c_str());
        return 1;
      }
    }
  }
  // The pool: 16 transfers from each sender, fees spread.
  std::vector<core::TxPtr> pool(kPoolTxs);
  Parallel(pool.size(), [&](size_t i) {
    pool[i] = std::make_shared<core::Transaction>(
        Transfer(senders[1 + i % kSenders], senders[0].Address(), 100, 1 + i % 97, i / kSenders));
  });

  const int p2p = FreePort(), rpc = FreePort();
  const std::string log = (dir / "node.log").string();
  // Dials nobody: the long addresses the peers tell it are made up.
  pid_t pid = StartNode(binary, dir, p2p, rpc, log, {"--maxpeers=-1"});
  if (!WaitHealthy(rpc, pid)) return 1;

  // A helper peer hands the node its pool, in frames of up to 12,000 transactions.
  {
    int fd = Connect(p2p, 250);
    bool ok = fd >= 0 && SendAll(fd, Hello("loader"));
    for (size_t at = 0; ok && at < pool.size(); at += 12'000) {
      std::vector<core::TxPtr> part(pool.begin() + at, pool.begin() + std::min(pool.size(), at + 12'000));
      ok = SendAll(fd, FrameOf(p2p::Body(p2p::Encode(p2p::kMempool, p2p::MemPoolPayload{part}))));
    }
    // Its own "getmempool" is answered once everything before it was handled.
    ok = ok && SendAll(fd, FrameOf(R"({"type":"getmempool","payload":{}})"));
    std::string got;
    while (ok && got.find(R"("type":"mempool")") == std::string::npos) ok = ReadSome(fd, got, 1 << 20);
    if (fd >= 0) close(fd);
  }
  pool.clear();
  std::string status = HttpGetBody(rpc, "/status");
  std::printf("node status before the flood: %s", status.c_str());
  long start_kib = StatusKiB(pid, "VmRSS:");

  std::string peers_msg = R"({"type":"peers","payload":{"addrs":[)";
  for (int i = 0; i < 100; ++i) {
    peers_msg += (i ? ",\"" : "\"") + std::string("h") + std::to_string(i) + std::string(240, 'a') + ":1\"";
  }
  peers_msg += "]}}";
  const std::string requests = FrameOf(R"({"type":"getmempool","payload":{}})") +
                               FrameOf(R"({"type":"getblock","payload":{"height":2}})") +
                               FrameOf(R"({"type":"getpeers","payload":{}})");

  std::atomic<bool> done{false};
  StatusWatcher watcher(rpc, done);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> links{0}, sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPeers; ++i) {
    threads.emplace_back([&, i] {
      while (Clock::now() < until) {
        int fd = Connect(p2p, 2 + i, 2);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        links++;
        bool ok = SendAll(fd, Hello("flood-" + std::to_string(i)) + FrameOf(peers_msg));
        std::string_view rest;
        while (ok && Clock::now() < until) {
          if (rest.empty()) rest = requests;
          ok = SendRest(fd, rest);
          if (ok) sent += 3;
          // A send that timed out means the node stopped reading: keep the link and wait, then
          // send the rest of the frames that were cut off.
          if (!ok && (errno == EAGAIN || errno == EWOULDBLOCK)) ok = true;
        }
        close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watcher.Join();

  bool alive = kill(pid, 0) == 0 && HttpGet(rpc, "/status") == 200;
  long hwm = StatusKiB(pid, "VmHWM:");
  std::printf("%d peers, %d s: %ld links, %ld requests sent, none read\n", kPeers, seconds, links.load(),
              sent.load());
  std::printf("node RSS before the flood %.1f MiB, peak (VmHWM) %.1f MiB\n", start_kib / 1024.0, hwm / 1024.0);
  watcher.Print(2000);
  std::printf("node still up afterwards: %s\n", alive ? "yes" : "NO");
  // Why links were cut: the verbose log's "closing link to ID: REASON", IDs left out.
  std::map<std::string, int> reasons;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("closing link to ");
    if (at == std::string::npos) continue;
    auto colon = line.find(": ", at);
    std::string reason = colon == std::string::npos ? line.substr(at) : line.substr(colon + 2);
    // Sizes and times told apart by their digits would each count on their own.
    for (size_t k = 0; k + 1 < reason.size(); ++k) {
      if (std::isdigit(static_cast<unsigned char>(reason[k])) &&
          std::isdigit(static_cast<unsigned char>(reason[k + 1]))) {
        size_t end = k;
        while (end < reason.size() && std::isdigit(static_cast<unsigned char>(reason[end]))) ++end;
        reason.replace(k, end - k, "N");
      }
    }
    reasons[reason]++;
  }
  for (const auto& [reason, n] : reasons) std::printf("  cut %5d x: %s\n", n, reason.c_str());
  StopNode(pid);
  std::filesystem::remove_all(dir);
  return alive && hwm < 1024 * 1024 && watcher.Slowest() < 2000 ? 0 : 1;
}
