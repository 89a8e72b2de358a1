// Valid blocks against a real node whose input budget others hold. 10 peers from 10 addresses
// each announce a 16,000,000-byte frame, send 15,000,000 bytes of it and fall silent (reading
// whatever the node sends them); then an honest peer sends a valid "newblock" of 150
// transfers, then one of 2,750: the time each takes to become the tip. Then 10 HTTP clients
// from 10 addresses each send 15,000,000 bytes of a 16,000,000-byte "/submitwork" body and
// fall silent, and a valid block of 2,900 transfers is posted to "/submitwork": the time to
// its reply. Prints the node's CPU time and peak resident memory (VmHWM).
// Goals: each block the tip within 10 s; the "/submitwork" answered 200 within 15 s.
//
//   bench_held_frames_stress [path/to/zelkmint]   (default: ./zelkmint)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_chain.h"
#include "core/block.h"
#include "core/genesis.h"
#include "p2p/message.h"
#include "stress_util.h"

namespace {

using namespace zelk;
using namespace zelk::stress;
using namespace std::chrono_literals;

constexpr size_t kAnnounced = 16'000'000;
constexpr size_t kSent = 15'000'000;
constexpr int kHolders = 10;
constexpr int kHonest = 250;
constexpr long kTipGoalMs = 10'000;
constexpr long kSubmitGoalMs = 15'000;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The node's user plus system CPU seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
  if (fields.size() < 13) return -1;
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Hello(const std::string& id, uint64_t height) {
  return FrameOf(p2p::Body(p2p::Encode(p2p::kHello, p2p::HelloPayload{1, height, "", id})));
}

std::string NewBlockFrame(const core::Block& b) {
  return FrameOf(p2p::Body(
      p2p::Encode(p2p::kNewBlock, p2p::NewBlockPayload{std::make_shared<const core::Block>(b)})));
}

// Connections that send part of something large, then only read until closed.
class Holders {
 public:
  // prefix, then kSent - prefix.size() bytes of filler, from 127.0.0.(first + i).
  Holders(int port, int first, const std::vector<std::string>& prefixes) {
    for (size_t i = 0; i < prefixes.size(); ++i) {
      threads_.emplace_back([this, port, src = first + static_cast<int>(i), prefix = prefixes[i]] {
        int fd = Connect(port, src, 0);
        if (fd < 0) return;
        {
          std::lock_guard<std::mutex> g(mu_);
          fds_.push_back(fd);
        }
        std::string data = prefix + std::string(kSent - prefix.size(), 'a');
        if (SendAll(fd, data)) sent_++;
        char buf[65536];
        while (!stop_ && recv(fd, buf, sizeof buf, 0) > 0) {
        }
      });
    }
  }
  ~Holders() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }
  int sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

std::string TipHash(int rpc) {
  std::string status = HttpGetBody(rpc, "/status");
  size_t at = status.find("\"tip_hash\":\"");
  return at == std::string::npos ? "" : status.substr(at + 12, 64);
}

// Seconds until the node's tip is hash, or -1 after the limit.
double UntilTip(int rpc, const std::string& hash, Clock::time_point t0, std::chrono::seconds limit) {
  for (;;) {
    if (TipHash(rpc) == hash) return Seconds(t0);
    if (Clock::now() - t0 >= limit) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : "./zelkmint";

  // Block 1 pays key 0; blocks 2, 3 and 4 spend it in 150, 2,750 and 2,900 transfers.
  const wallet::Wallet payer = bench::KeyOf(0);
  const std::string payee = bench::KeyOf(1).Address();
  std::vector<core::Block> blocks{bench::Next(core::GenesisBlock(), payer.Address())};
  uint64_t nonce = 0;
  for (int count : {150, 2750, 2900}) {
    std::vector<core::Transaction> txs;
    for (int i = 0; i < count; ++i) txs.push_back(bench::Transfer(payer, payee, 1, 1, nonce++));
    blocks.push_back(bench::Next(blocks.back(), payer.Address(), std::move(txs)));
  }

  auto dir = std::filesystem::temp_directory_path() / ("zelk-held-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int p2p = FreePort(), rpc = FreePort();
  pid_t pid = StartNode(binary, dir.string(), p2p, rpc);
  if (!WaitHealthy(rpc, pid)) return 1;
  const double cpu0 = CpuSeconds(pid);

  // The honest peer: linked first, and reading whatever the node sends.
  int honest = Connect(p2p, kHonest, 0);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[65536];
    while (!done && recv(honest, buf, sizeof buf, 0) > 0) {
    }
  });
  bool ok = honest >= 0 && SendAll(honest, Hello("honest", 0)) &&
            SendAll(honest, NewBlockFrame(blocks[0]));
  ok = ok && UntilTip(rpc, blocks[0].Hash(), Clock::now(), 30s) >= 0;
  if (!ok) std::fprintf(stderr, "the honest peer could not set block 1\n");

  bool met = ok;
  {
    std::vector<std::string> prefixes;
    const std::string header = {static_cast<char>(kAnnounced >> 24), static_cast<char>(kAnnounced >> 16),
                                static_cast<char>(kAnnounced >> 8), static_cast<char>(kAnnounced)};
    for (int i = 0; i < kHolders; ++i) {
      prefixes.push_back(Hello("holder" + std::to_string(i), 1) + header +
                         R"({"type":"newblock","payload":")");
    }
    auto t0 = Clock::now();
    Holders holders(p2p, 2, prefixes);
    // The node takes what its share holds; the rest of the senders wait for room.
    while (holders.sent() < 8 && Clock::now() - t0 < 60s) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    std::printf("peers: %d of %d sent %zu bytes of a %zu-byte frame in %.1f s\n", holders.sent(),
                kHolders, kSent, kAnnounced, Seconds(t0));
    for (size_t i : {1, 2}) {
      auto t = Clock::now();
      double took = SendAll(honest, NewBlockFrame(blocks[i])) ? UntilTip(rpc, blocks[i].Hash(), t, 60s) : -1;
      if (took < 0) {
        std::printf("newblock of %zu transfers: NOT the tip within 60 s\n", blocks[i].transactions.size() - 1);
      } else {
        std::printf("newblock of %zu transfers: %.2f s to become the tip\n", blocks[i].transactions.size() - 1, took);
      }
      met = met && took >= 0 && took * 1000 < kTipGoalMs;
    }
  }
  // Blocks the peers' phase left out are handed over first, so the block posted next extends
  // the tip either way.
  for (size_t i : {1, 2}) {
    if (UntilTip(rpc, blocks[i].Hash(), Clock::now(), 0s) < 0) {
      HttpPost(rpc, "/submitwork", core::ToJson(blocks[i]), kHonest);
    }
  }
  {
    std::vector<std::string> prefixes;
    for (int i = 0; i < kHolders; ++i) {
      prefixes.push_back("POST /submitwork HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(kAnnounced) + "\r\n\r\n[");
    }
    auto t0 = Clock::now();
    Holders holders(rpc, 150, prefixes);
    while (holders.sent() < 8 && Clock::now() - t0 < 60s) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    std::printf("http: %d of %d clients sent %zu bytes of a %zu-byte body in %.1f s\n",
                holders.sent(), kHolders, kSent, kAnnounced, Seconds(t0));
    auto t = Clock::now();
    int code = HttpPost(rpc, "/submitwork", core::ToJson(blocks[3]), kHonest);
    double took = Seconds(t);
    bool tip = TipHash(rpc) == blocks[3].Hash();
    std::printf("/submitwork of %zu transfers: %d in %.2f s (tip: %s)\n",
                blocks[3].transactions.size() - 1, code, took, tip ? "yes" : "no");
    met = met && code == 200 && took * 1000 < kSubmitGoalMs;
  }

  std::printf("node CPU %.1f s, peak resident memory (VmHWM) %.1f MiB\n", CpuSeconds(pid) - cpu0,
              StatusKiB(pid, "VmHWM:") / 1024.0);
  std::printf("goals (tip within %ld ms, /submitwork 200 within %ld ms): %s\n", kTipGoalMs,
              kSubmitGoalMs, met ? "met" : "NOT met");
  done = true;
  shutdown(honest, SHUT_RDWR);
  drain.join();
  close(honest);
  StopNode(pid);
  std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}
