// Valid blocks against a real node whose input budget others hold, phase by phase, each with
// its control (the honest peer's blocks alone, with nobody holding anything):
//   silent:  10 peers from 10 addresses each announce a 16,000,000-byte frame, send 15,000,000
//            bytes of it and fall silent; an honest peer then sends "newblock"s of 150 and
//            2,750 transfers.
//   trickle: 8 peers from 8 addresses each announce a 16,777,216-byte frame, send 16,700,000
//            bytes of it at once, then 1 byte every 5 s, and start again on a new link when
//            theirs is cut; the honest peer sends blocks of 2,750 and 4,900 transfers (frames
//            of 1.0 and 1.78 MB).
//   bombs:   100 peers from 100 /16 networks loop 1,048,579-byte "newtx" frames whose empty
//            contract actions decode to many times their text, on a new link when theirs is
//            cut; the honest peer sends blocks of 2,750 and 4,900 transfers.
//   floor:   32 peers from 32 /16 networks each send 16,777,216-byte frames paced at 1.03
//            times the pace that brings such a frame in within 120 s (144 KB/s; 4.6 MB/s in
//            all), starting the next frame at once when one ends and linking again at once when
//            cut; about 30 s into each cycle their frames fill the peers' share. Then, in each of
//            two cycles, a new inbound peer from a network of its own relays blocks of 2,750 and
//            4,900 transfers (frames of 1.0 and 1.78 MB) at full speed.
//   floor16: 16 such peers (2.3 MB/s); once they fill the share (about 60 s in), new inbound
//            peers relay a block of 4,900 transfers at 30 KiB/s, then another at 100 KiB/s.
//   http:    10 HTTP clients from 10 addresses each send 15,000,000 bytes of a 16,000,000-byte
//            "/submitwork" body and fall silent, and a valid block of 2,900 transfers is posted
//            to "/submitwork".
// Prints the time each block takes to become the tip (or to be answered), whether the honest
// link stayed, what the attackers sent, and the node's CPU use and peak resident memory
// (VmHWM) per phase.
// Goals: each block the tip within 10 s with the honest link kept (a paced one: within its
// transfer time plus 15 s, never cut); the "/submitwork" answered 200 within 15 s; VmHWM under
// 1 GiB.
//
//   bench_held_frames_stress [path/to/zelkmint] [phases] [node log]
//     (default: ./zelkmint, all phases, e.g. "trickle,floor"; with a node log, the node logs
//     verbosely there)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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
constexpr uint32_t kTrickledFrame = 16'777'216;
constexpr size_t kTrickleBurst = 16'700'000;
constexpr int kTricklers = 8;
constexpr size_t kBombBytes = 1'048'579;
constexpr int kBombers = 100;
constexpr long kHwmGoalMiB = 1024;
constexpr long kTipGoalMs = 10'000;
constexpr long kSubmitGoalMs = 15'000;
constexpr uint32_t kFloorFrame = 16'777'216;
constexpr double kFloorPace = 1.03 * kFloorFrame / 120;  // bytes a second
constexpr int kFloorHolders = 32;
constexpr auto kFloorCycle = std::chrono::milliseconds(static_cast<int64_t>(1000.0 * kFloorFrame / kFloorPace));
constexpr long kPacedGoalSlackMs = 15'000;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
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

std::string Header4(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A "newtx" frame body of exactly `bytes` whose empty contract actions decode to many times
// their text.
std::string BombFrame(size_t bytes) {
  const std::string head = R"({"type":"newtx","payload":{"tx":{"op":{"kind":"deploy","spec":{"clauses":[{"actions":[)";
  const std::string tail = "]}]}}}}}";
  std::string list = "{}";
  while (head.size() + list.size() + 3 + tail.size() <= bytes) list += ",{}";
  list += std::string(bytes - head.size() - list.size() - tail.size(), ' ');
  return FrameOf(head + list + tail);
}

// Peers that each run `attack` on a link of their own from their own address, again on a new
// link whenever theirs is cut, until stopped.
class Attackers {
 public:
  // attack(fd, stop) returns once the link failed; it counts what it sent through sent().
  using Attack = std::function<void(int fd, int index, const std::atomic<bool>& stop, Attackers& self)>;
  Attackers(int port, const std::vector<std::string>& sources, Attack attack) {
    for (size_t i = 0; i < sources.size(); ++i) {
      threads_.emplace_back([this, port, src = sources[i], attack, i] {
        while (!stop_) {
          int fd = Dial(port, src, 0, 30);
          if (fd < 0) {
            std::this_thread::sleep_for(100ms);
            continue;
          }
          {
            std::lock_guard<std::mutex> g(mu_);
            fds_.push_back(fd);
          }
          ++links_;
          attack(fd, static_cast<int>(i), stop_, *this);
          {
            std::lock_guard<std::mutex> g(mu_);
            std::erase(fds_, fd);
          }
          close(fd);
        }
      });
    }
  }
  ~Attackers() { Stop(); }
  void Stop() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Sends data; false when the link failed.
  bool Send(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<size_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads whatever the node sent; false once the link has ended.
  static bool Drain(int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }
  size_t sent() const { return sent_.load() + paced.load(); }
  int links() const { return links_.load(); }
  std::atomic<int> bursts{0};
  std::atomic<size_t> paced{0};  // bytes sent by SendPaced

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<int> links_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

struct Phase {
  pid_t pid;
  double cpu0;
  Clock::time_point t0 = Clock::now();
  void Print(const char* name) const {
    double wall = Seconds(t0);
    std::printf("%s: node CPU %.1f s in %.1f s (%.0f%%), VmHWM so far %.1f MiB\n", name,
                CpuSeconds(pid) - cpu0, wall, 100 * (CpuSeconds(pid) - cpu0) / wall,
                StatusKiB(pid, "VmHWM:") / 1024.0);
  }
};

// The honest peer: linked first, reading whatever the node sends, and noting when its link
// ends. The long-lived one asks for peers every 30 s, as a node's discovery does, so that its
// link never idles past the node's read limit.
class Honest {
 public:
  explicit Honest(int port) : Honest(port, "127.0.0." + std::to_string(kHonest)) {
    keepalive_ = std::thread([this] {
      const std::string ask = FrameOf(p2p::Body(p2p::Message{std::string(p2p::kGetPeers), "{}"}));
      std::unique_lock<std::mutex> g(mu_);
      while (!cv_.wait_for(g, 30s, [this] { return done_.load(); })) {
        if (fd_ >= 0) (void)SendAll(fd_, ask);
      }
    });
  }
  Honest(int port, const std::string& from) : fd_(Dial(port, from, 0, 0)) {
    drain_ = std::thread([this] {
      char buf[65536];
      while (recv(fd_, buf, sizeof buf, 0) > 0) {
      }
      if (!done_) cut_ = true;
    });
  }
  ~Honest() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (keepalive_.joinable()) keepalive_.join();
    shutdown(fd_, SHUT_RDWR);
    drain_.join();
    close(fd_);
  }
  bool Send(std::string_view data) {
    std::lock_guard<std::mutex> g(mu_);
    return fd_ >= 0 && SendAll(fd_, data);
  }
  bool cut() const { return cut_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> done_{false};
  std::atomic<bool> cut_{false};
  std::thread drain_;
  std::mutex mu_;  // one frame at a time
  std::condition_variable cv_;
  std::thread keepalive_;
};

// Sends each block as a "newblock" and waits for it to become the tip; true when each did
// within the goal.
bool SendBlocks(Honest& honest, int rpc, const std::vector<const core::Block*>& blocks, const char* label) {
  bool met = true;
  for (const core::Block* b : blocks) {
    auto t = Clock::now();
    const size_t frame = NewBlockFrame(*b).size();
    double took = honest.Send(NewBlockFrame(*b)) ? UntilTip(rpc, b->Hash(), t, 60s) : -1;
    if (took < 0) {
      std::printf("%s: newblock of %zu transfers (%zu-byte frame): NOT the tip within 60 s\n", label,
                  b->transactions.size() - 1, frame);
    } else {
      std::printf("%s: newblock of %zu transfers (%zu-byte frame): %.2f s to become the tip\n", label,
                  b->transactions.size() - 1, frame, took);
    }
    met = met && took >= 0 && took * 1000 < kTipGoalMs;
  }
  return met;
}

// Sends data at pace bytes a second (all at once for 0), by the clock, so a stall is made up
// after; false when the link failed.
bool SendPaced(int fd, std::string_view data, double pace, const std::atomic<bool>& stop,
               std::atomic<size_t>* sent_total = nullptr) {
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < data.size()) {
    if (stop) return false;
    const double due = pace == 0 ? data.size() : pace * Seconds(start);
    const size_t upto = std::min(data.size(), static_cast<size_t>(due));
    if (upto > sent) {
      ssize_t n = send(fd, data.data() + sent, upto - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        if (sent_total) *sent_total += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    if (!Attackers::Drain(fd)) return false;
    if (pace != 0 || upto <= sent) std::this_thread::sleep_for(pace == 0 ? 2ms : 20ms);
  }
  return true;
}

// A new inbound peer from its own network relays the block as a "newblock" at pace (0: full
// speed); prints how long it took to become the tip, or that it did not within limit. True
// when it did within goal and the link stayed.
bool RelayAsStranger(int port, int rpc, const std::string& from, const core::Block& b, double pace,
                     std::chrono::seconds limit, long goal_ms, const char* label) {
  Honest peer(port, from);
  const std::string frame = NewBlockFrame(b);
  std::atomic<bool> never{false};
  auto t = Clock::now();
  bool sent = peer.Send(Hello("stranger-" + from, 0)) && SendPaced(peer.fd(), frame, pace, never);
  const double send_s = Seconds(t);
  double took = sent ? UntilTip(rpc, b.Hash(), t, limit) : -1;
  std::this_thread::sleep_for(200ms);
  const bool cut = peer.cut();
  std::printf("%s: newblock of %zu transfers (%zu-byte frame) from %s at %s: ", label,
              b.transactions.size() - 1, frame.size(), from.c_str(),
              pace == 0 ? "full speed" : (std::to_string(static_cast<int>(pace / 1024)) + " KiB/s").c_str());
  if (took < 0) {
    std::printf("NOT the tip within %lld s", static_cast<long long>(limit.count()));
  } else {
    std::printf("sent in %.2f s, the tip after %.2f s", send_s, took);
  }
  std::printf(", link %s\n", cut ? "CUT" : "kept");
  return took >= 0 && took * 1000 < goal_ms && !cut;
}

// Peers that each send kFloorFrame-byte frames paced at kFloorPace from a network of their own,
// the next at once when one ends, on a new link at once when cut.
std::unique_ptr<Attackers> FloorHolders(int port, int count, int first_net, std::atomic<int>& frames) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) sources.push_back("127." + std::to_string(first_net + i) + ".0.1");
  auto gen = std::make_shared<std::atomic<int>>(0);
  std::string body = R"({"type":"newblock","payload":")";
  body += std::string(kFloorFrame - body.size() - 2, 'a') + "\"}";
  auto frame = std::make_shared<const std::string>(Header4(kFloorFrame) + body);
  return std::make_unique<Attackers>(
      port, sources, [gen, frame, &frames](int fd, int i, const std::atomic<bool>& stop, Attackers& self) {
        if (!self.Send(fd, Hello("floor" + std::to_string(i) + "-" + std::to_string((*gen)++), 1))) return;
        while (!stop && SendPaced(fd, *frame, kFloorPace, stop, &self.paced)) frames++;
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : "./zelkmint";
  const std::string phases = argc > 2 ? argv[2] : "silent,trickle,bombs,floor,floor16,http";
  auto runs = [&](std::string_view name) {
    return ("," + phases + ",").find("," + std::string(name) + ",") != std::string::npos;
  };

  // Block 1 pays key 0; the later ones spend it: two per peer phase and its control, one for
  // "/submitwork".
  const wallet::Wallet payer = bench::KeyOf(0);
  const std::string payee = bench::KeyOf(1).Address();
  std::vector<core::Block> blocks{bench::Next(core::GenesisBlock(), payer.Address())};
  uint64_t nonce = 0;
  for (int count : {150, 2750, 2750, 4900, 2750, 4900, 2750, 4900, 2750, 4900, 2750, 4900, 2750,
                    4900, 2750, 4900, 4900, 4900, 2900}) {
    std::vector<core::Transaction> txs;
    for (int i = 0; i < count; ++i) txs.push_back(bench::Transfer(payer, payee, 1, 1, nonce++));
    blocks.push_back(bench::Next(blocks.back(), payer.Address(), std::move(txs)));
  }
  // Blocks a skipped phase leaves out are handed over first, so the next ones extend the tip.
  size_t next = 1;
  auto take = [&](size_t n) {
    std::vector<const core::Block*> out;
    for (size_t i = 0; i < n; ++i) out.push_back(&blocks[next++]);
    return out;
  };

  auto dir = std::filesystem::temp_directory_path() / ("zelk-held-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int p2p = FreePort(), rpc = FreePort();
  pid_t pid = argc > 3 ? StartNode(binary, dir, p2p, rpc, argv[3], {}) : StartNode(binary, dir.string(), p2p, rpc);
  if (!WaitHealthy(rpc, pid)) return 1;
  auto catch_up = [&](size_t upto) {
    for (size_t i = 1; i < upto; ++i) {
      if (UntilTip(rpc, blocks[i].Hash(), Clock::now(), 0s) < 0) {
        HttpPost(rpc, "/submitwork", core::ToJson(blocks[i]), kHonest);
      }
    }
  };

  Honest honest(p2p);
  bool ok = honest.Send(Hello("honest", 0)) && honest.Send(NewBlockFrame(blocks[0]));
  ok = ok && UntilTip(rpc, blocks[0].Hash(), Clock::now(), 30s) >= 0;
  if (!ok) std::fprintf(stderr, "the honest peer could not set block 1\n");
  bool met = ok;

  {
    auto mine = take(2);
    if (runs("silent")) {
      Phase phase{pid, CpuSeconds(pid)};
      std::vector<std::string> prefixes;
      for (int i = 0; i < kHolders; ++i) {
        prefixes.push_back(Hello("holder" + std::to_string(i), 1) + Header4(kAnnounced) +
                           R"({"type":"newblock","payload":")");
      }
      auto t0 = Clock::now();
      Holders holders(p2p, 2, prefixes);
      // The node takes what its share holds; the rest of the senders wait for room.
      while (holders.sent() < 8 && Clock::now() - t0 < 60s) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(1s);
      std::printf("silent: %d of %d peers sent %zu bytes of a %zu-byte frame in %.1f s\n", holders.sent(),
                  kHolders, kSent, kAnnounced, Seconds(t0));
      met = SendBlocks(honest, rpc, mine, "silent") && met;
      phase.Print("silent");
    }
  }

  // Each attack phase: its control first (the honest blocks alone), then the attack.
  auto control = [&](const char* name) {
    catch_up(next);
    auto mine = take(2);
    met = SendBlocks(honest, rpc, mine, (std::string(name) + " control").c_str()) && met;
  };

  if (runs("trickle")) {
    control("trickle");
    catch_up(next);
    auto mine = take(2);
    Phase phase{pid, CpuSeconds(pid)};
    std::vector<std::string> sources;
    for (int i = 0; i < kTricklers; ++i) sources.push_back("127.0.1." + std::to_string(10 + i));
    std::atomic<int> gen{0};
    Attackers tricklers(p2p, sources, [&](int fd, int i, const std::atomic<bool>& stop, Attackers& self) {
      std::string body = R"({"type":"newblock","payload":")";
      body += std::string(kTrickleBurst - body.size(), 'a');
      const std::string burst = Hello("trickler" + std::to_string(i) + "-" + std::to_string(gen++), 1) +
                                Header4(kTrickledFrame) + body;
      if (!self.Send(fd, burst)) return;
      self.bursts++;
      for (;;) {
        for (int t = 0; t < 50; ++t) {
          if (stop) return;
          std::this_thread::sleep_for(100ms);
        }
        if (!Attackers::Drain(fd) || !self.Send(fd, "a")) return;
      }
    });
    auto t0 = Clock::now();
    while (tricklers.bursts < kTricklers && Clock::now() - t0 < 60s) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    std::printf("trickle: %d of %d peers sent their %zu-byte burst in %.1f s\n", tricklers.bursts.load(),
                kTricklers, kTrickleBurst, Seconds(t0));
    met = SendBlocks(honest, rpc, mine, "trickle") && met;
    tricklers.Stop();
    std::printf("trickle: attackers sent %.1f MB over %d links in %.1f s\n", tricklers.sent() / 1e6,
                tricklers.links(), Seconds(t0));
    phase.Print("trickle");
  } else {
    next += 4;
  }

  if (runs("bombs")) {
    control("bombs");
    catch_up(next);
    auto mine = take(2);
    Phase phase{pid, CpuSeconds(pid)};
    const std::string bomb = BombFrame(kBombBytes);
    std::vector<std::string> sources;
    for (int i = 0; i < kBombers; ++i) sources.push_back("127." + std::to_string(20 + i) + ".0.1");
    std::atomic<int> gen{0};
    std::atomic<int> frames{0};
    Attackers bombers(p2p, sources, [&](int fd, int i, const std::atomic<bool>& stop, Attackers& self) {
      if (!self.Send(fd, Hello("bomber" + std::to_string(i) + "-" + std::to_string(gen++), 1))) return;
      while (!stop && Attackers::Drain(fd) && self.Send(fd, bomb)) frames++;
    });
    auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    met = SendBlocks(honest, rpc, mine, "bombs") && met;
    bombers.Stop();
    std::printf("bombs: attackers sent %d frames (%.1f MB) over %d links in %.1f s\n", frames.load(),
                bombers.sent() / 1e6, bombers.links(), Seconds(t0));
    phase.Print("bombs");
  } else {
    next += 4;
  }
  if (runs("floor")) {
    control("floor");
    catch_up(next);
    Phase phase{pid, CpuSeconds(pid)};
    std::atomic<int> frames{0};
    auto t0 = Clock::now();
    auto holders = FloorHolders(p2p, kFloorHolders, 130, frames);
    int stranger = 1;
    for (int cycle = 0; cycle < 2; ++cycle) {
      // The share is full from about 30 s into each cycle.
      std::this_thread::sleep_until(t0 + cycle * kFloorCycle + 35s);
      for (const core::Block* b : take(2)) {
        met = RelayAsStranger(p2p, rpc, "127.200.0." + std::to_string(stranger++), *b, 0, 60s, kTipGoalMs,
                              ("floor cycle " + std::to_string(cycle + 1)).c_str()) && met;
      }
    }
    holders->Stop();
    std::printf("floor: %d holders sent %.1f MB (%d whole frames) over %d links in %.1f s\n", kFloorHolders,
                holders->sent() / 1e6, frames.load(), holders->links(), Seconds(t0));
    phase.Print("floor");
  } else {
    next += 6;
  }

  if (runs("floor16")) {
    catch_up(next);
    Phase phase{pid, CpuSeconds(pid)};
    std::atomic<int> frames{0};
    auto t0 = Clock::now();
    auto holders = FloorHolders(p2p, kFloorHolders / 2, 170, frames);
    std::this_thread::sleep_until(t0 + 65s);
    int stranger = 1;
    for (double pace : {30 * 1024.0, 100 * 1024.0}) {
      const core::Block* b = take(1)[0];
      const double transfer_ms = 1000 * NewBlockFrame(*b).size() / pace;
      met = RelayAsStranger(p2p, rpc, "127.201.0." + std::to_string(stranger++), *b, pace, 180s,
                            static_cast<long>(transfer_ms) + kPacedGoalSlackMs, "floor16") && met;
    }
    holders->Stop();
    std::printf("floor16: %d holders sent %.1f MB (%d whole frames) over %d links in %.1f s\n",
                kFloorHolders / 2, holders->sent() / 1e6, frames.load(), holders->links(), Seconds(t0));
    phase.Print("floor16");
  } else {
    next += 2;
  }

  if (honest.cut()) std::printf("the honest link was CUT\n");
  met = met && !honest.cut();

  auto last = take(1);
  if (runs("http")) {
    catch_up(next - 1);
    Phase phase{pid, CpuSeconds(pid)};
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
    int code = HttpPost(rpc, "/submitwork", core::ToJson(*last[0]), kHonest);
    double took = Seconds(t);
    bool tip = TipHash(rpc) == last[0]->Hash();
    std::printf("/submitwork of %zu transfers: %d in %.2f s (tip: %s)\n",
                last[0]->transactions.size() - 1, code, took, tip ? "yes" : "no");
    met = met && code == 200 && took * 1000 < kSubmitGoalMs;
    phase.Print("http");
  }

  const long hwm = StatusKiB(pid, "VmHWM:") / 1024;
  std::printf("node peak resident memory (VmHWM) %ld MiB\n", hwm);
  met = met && hwm < kHwmGoalMiB;
  std::printf("goals (tip within %ld ms, honest link kept, /submitwork 200 within %ld ms, VmHWM under %ld MiB): %s\n",
              kTipGoalMs, kSubmitGoalMs, kHwmGoalMiB, met ? "met" : "NOT met");
  StopNode(pid);
  std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}
