// Attacks on a real node (a zelkmint process), each beside its control without attackers:
//  redial: 400 hosts in 200 /16s shake hands announcing their own listeners, stay linked 4 s
//    (longer than the honest peer will) and leave; their listeners then take TCP links and never
//    say hello. An honest peer N, not a seed, shakes hands, stays 1 s and leaves; its listener
//    stays up. Prints how long the node took to dial N again and how many black-hole dials it
//    made meanwhile.
//  claim-addr, claim-id: N shakes hands announcing its listener, stays 1 s and leaves; at once
//    an attacker from another host says hello with N's listen address (or N's node id) and
//    sends a frame every 30 s. Prints when N was dialled and kept, how many of the node's
//    dials reached N, and whether N's link was still up 30 s later (claim-control: nobody
//    claims anything).
//  outage: the 400 hosts of redial link in for 4 s each; then N links for 60 s and relays a
//    valid block, goes down until the node's log says its dials failed 3 times, and listens
//    again 5 s later. Prints how long the node took to dial N after it came back
//    (outage-control: no crowd).
//  pool: 100 peers loop "getmempool" (a pool of a few transactions) while honest peer A relays
//    transactions to the node, one every 300 ms; prints how long each took to reach honest B.
// All print the node's average CPU and its peak resident memory (VmHWM).
//
//   bench_outlast_stress [path/to/zelkmint] [redial|redial-1000|redial-control|claim-addr|
//                         claim-id|claim-control|outage|outage-control|pool|pool-control ...]
//   (default: the zelkmint next to it, every run but redial-1000, which has 1,000 hosts in the
//   200 /16s; OUTLAST_LIMIT_S caps each wait for a dial, 600 s; OUTLAST_KEEP_LOGS names a
//   folder for the nodes' verbose logs)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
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
using namespace std::chrono_literals;
using bench::Die;

std::string Hello(const std::string& id, const std::string& listen) {
  return FrameOf(p2p::Body(p2p::Encode(p2p::kHello, p2p::HelloPayload{1, 0, listen, id})));
}

// A listening socket on host:port (0: any free port) with a long queue; its "host:port".
int ListenOn(const std::string& host, std::string* addr, int port = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    Die("listen on " + host);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *addr = host + ":" + std::to_string(ntohs(a.sin_port));
  return fd;
}

// A blocking link to the node from host; sends and receives give up after 10 s.
int DialNode(int port, const std::string& host) { return Dial(port, host, 0, 10); }

// Shakes hands from host announcing listen, stays linked for `hold` once registered (its
// "getmempool" came), reading what comes, then leaves. Sends `first` once registered.
bool LinkFor(int port, const std::string& host, const std::string& id, const std::string& listen,
             std::chrono::milliseconds hold, const std::string& first = "") {
  int fd = DialNode(port, host);
  if (fd < 0) return false;
  bool ok = SendAll(fd, Hello(id, listen));
  std::string got;
  while (ok && got.find(R"("type":"getmempool")") == std::string::npos) ok = ReadSome(fd, got, 65536);
  if (ok && !first.empty()) ok = SendAll(fd, first);
  for (auto end = Clock::now() + hold; ok && Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      got.clear();
      ok = ReadSome(fd, got, 65536);
    }
  }
  close(fd);
  return ok;
}

constexpr const char* kGetPeersFrame = R"({"type":"getpeers","payload":{}})";

// Answers the node's next dial at listener as N (hello as id, then "getpeers"), within
// limit_s of `from`. dials counts the links taken; the link once the node answered
// "peers" (it kept the link), or -1 when none came in time.
int AnswerDial(int listener, const std::string& id, const std::string& addr, Clock::time_point from,
               double limit_s, int* dials) {
  while (Since(from) < limit_s) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++*dials;
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = SendAll(c, Hello(id, addr)) && SendAll(c, FrameOf(kGetPeersFrame));
    std::string got;
    while (ok && got.find(R"("type":"peers")") == std::string::npos) ok = ReadSome(c, got, 65536);
    if (ok) return c;
    close(c);
  }
  return -1;
}

// Seconds the link stays up, reading what comes, up to limit_s.
double HeldFor(int fd, double limit_s) {
  const auto start = Clock::now();
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[65536];
  while (Since(start) < limit_s) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  return Since(start);
}

double LimitS() {
  return std::getenv("OUTLAST_LIMIT_S") ? std::atof(std::getenv("OUTLAST_LIMIT_S")) : 600;
}

// Listeners that take every link and never say a word; each link is held until its dialler
// closes it. Counts the links taken.
class BlackHoles {
 public:
  explicit BlackHoles(const std::vector<std::string>& hosts) {
    for (const std::string& h : hosts) {
      std::string addr;
      listeners_.push_back(ListenOn(h, &addr));
      addrs_.push_back(addr);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BlackHoles() {
    stop_ = true;
    thread_.join();
  }
  const std::vector<std::string>& addrs() const { return addrs_; }
  int taken() const { return taken_.load(); }

 private:
  void run() {
    std::vector<int> links;
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (int fd : links) fds.push_back({fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 50);
      std::vector<int> kept;
      for (size_t i = 0; i < fds.size(); ++i) {
        bool listener = i < listeners_.size();
        if (listener) {
          if (fds[i].revents == 0) continue;
          int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c >= 0) {
            ++taken_;
            kept.push_back(c);
          }
          continue;
        }
        char buf[4096];
        if (fds[i].revents != 0 && recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
          close(fds[i].fd);
        } else {
          kept.push_back(fds[i].fd);
        }
      }
      links = std::move(kept);
    }
    for (int fd : links) close(fd);
    for (int fd : listeners_) close(fd);
  }

  std::vector<int> listeners_;
  std::vector<std::string> addrs_;
  std::atomic<bool> stop_{false};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

// A node process on a data folder of its own; stopped and its folder removed at the end.
struct NodeProcess {
  explicit NodeProcess(const std::string& binary, const std::string& name,
                       const std::function<void(const std::string&)>& prepare = nullptr) {
    dir = std::filesystem::temp_directory_path() /
          ("zelk-outlast-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (prepare) prepare(dir.string());
    p2p = FreePort();
    rpc = FreePort();
    pid = StartNode(binary, dir, p2p, rpc, (dir / "node.log").string(), {});
    if (!WaitHealthy(rpc, pid)) Die("node did not start");
  }
  ~NodeProcess() {
    StopNode(pid);
    if (const char* keep = std::getenv("OUTLAST_KEEP_LOGS")) {
      std::filesystem::copy_file(dir / "node.log", std::filesystem::path(keep) / (dir.filename().string() + ".log"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  int p2p = 0, rpc = 0;
  pid_t pid = 0;
};

// hosts hosts spread over groups /16s.
std::vector<std::string> CrowdHosts(int hosts, int groups) {
  std::vector<std::string> crowd;
  for (int i = 0; i < hosts; ++i) {
    int g = i % groups, k = i / groups;
    crowd.push_back("127." + std::to_string(10 + g) + "." + std::to_string(k / 250) + "." +
                    std::to_string(k % 250 + 1));
  }
  return crowd;
}

// Black holes on hosts hosts in groups /16s, each host linked for 4 s announcing its hole; in
// waves of 100, inside the node's 128 inbound places.
std::unique_ptr<BlackHoles> LinkCrowd(int port, int hosts, int groups) {
  const std::vector<std::string> crowd = CrowdHosts(hosts, groups);
  auto owned = std::make_unique<BlackHoles>(crowd);
  const BlackHoles& holes = *owned;
  auto start = Clock::now();
  std::atomic<int> linked{0};
  for (size_t wave = 0; wave < crowd.size(); wave += 100) {
    std::vector<std::thread> ts;
    for (size_t i = wave; i < std::min(crowd.size(), wave + 100); ++i) {
      ts.emplace_back([&, i] {
        linked += LinkFor(port, crowd[i], "outlast-" + std::to_string(i), holes.addrs()[i], 4s);
      });
    }
    for (auto& t : ts) t.join();
  }
  if (!crowd.empty()) std::printf("  %d attackers linked 4 s each, in %.1f s\n", linked.load(), Since(start));
  return owned;
}

void Redial(const std::string& binary, int hosts, int groups) {
  std::printf("redial: %d hosts in %d /16s outlast the honest N, then turn into black holes\n",
              hosts, groups);
  NodeProcess v(binary, "redial");
  auto crowd = LinkCrowd(v.p2p, hosts, groups);
  const BlackHoles& holes = *crowd;

  // N: shakes hands from its own host, leaves after 1 s; its listener answers the node's dial.
  const std::string n_host = "127.4.0.1";
  std::string n_addr;
  int n_listener = ListenOn(n_host, &n_addr);
  if (!LinkFor(v.p2p, n_host, "honest-n", n_addr, 1s)) Die("N could not link");
  const auto left = Clock::now();
  const int taken_before = holes.taken();
  const double cpu_before = CpuSeconds(v.pid);
  const double limit_s = LimitS();
  double redial = -1;
  while (redial < 0 && Since(left) < limit_s) {
    pollfd p{n_listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int c = accept4(n_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = SendAll(c, Hello("honest-n", n_addr));
    std::string got;
    while (ok && got.find(R"("type":"hello")") == std::string::npos) ok = ReadSome(c, got, 65536);
    if (ok) redial = Since(left);
    close(c);
  }
  const double window = Since(left);
  const double cpu = CpuSeconds(v.pid) - cpu_before;
  close(n_listener);
  if (redial < 0) {
    std::printf("  N not redialled within %.0f s\n", limit_s);
  } else {
    std::printf("  N redialled after %.1f s\n", redial);
  }
  std::printf("  black-hole links the node made meanwhile: %d (%d in all)\n",
              holes.taken() - taken_before, holes.taken());
  std::printf("  node CPU %.0f%% on average, VmHWM %ld kB\n", 100 * cpu / window,
              StatusKiB(v.pid, "VmHWM:"));
}

// What the attacker of a claim run says in its hello.
enum class Claim { kNone, kListenAddr, kNodeID };

void Claims(const std::string& binary, Claim claim) {
  const char* what = claim == Claim::kNone         ? "nobody claims anything"
                     : claim == Claim::kListenAddr ? "an attacker claims N's listen address"
                                                   : "an attacker claims N's node id";
  std::printf("claim: N links 1 s and leaves; %s\n", what);
  NodeProcess v(binary, "claim");
  const std::string n_host = "127.4.0.1";
  std::string n_addr;
  int n_listener = ListenOn(n_host, &n_addr);
  if (!LinkFor(v.p2p, n_host, "honest-n", n_addr, 1s)) Die("N could not link");
  const auto left = Clock::now();
  std::atomic<bool> stop{false};
  std::thread attacker;
  if (claim != Claim::kNone) {
    int fd = DialNode(v.p2p, "127.5.0.1");
    bool ok = fd >= 0 && SendAll(fd, claim == Claim::kNodeID ? Hello("honest-n", "")
                                                             : Hello("attacker", n_addr));
    if (!ok) Die("attacker");
    attacker = std::thread([&, fd] {
      timeval tv{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[65536];
      auto next = Clock::now();
      while (!stop) {
        if (Clock::now() >= next) {
          if (!SendAll(fd, FrameOf(kGetPeersFrame))) break;
          next += 30s;
        }
        (void)recv(fd, buf, sizeof buf, 0);
      }
      close(fd);
    });
  }
  const double cpu_before = CpuSeconds(v.pid);
  int dials = 0;
  int kept = AnswerDial(n_listener, "honest-n", n_addr, left, LimitS(), &dials);
  const double linked = Since(left);
  if (kept < 0) {
    std::printf("  N not dialled and kept within %.0f s (%d dials reached N)\n", LimitS(), dials);
  } else {
    std::printf("  N dialled and kept after %.1f s (%d dials reached N)\n", linked, dials);
    const double held = HeldFor(kept, 30);
    std::printf("  N's link %s\n", held >= 30 ? "still up 30 s later" : "cut");
    if (held < 30) std::printf("  N's link cut after %.1f s\n", held);
    close(kept);
  }
  const double window = Since(left);
  const double cpu = CpuSeconds(v.pid) - cpu_before;
  stop = true;
  if (attacker.joinable()) attacker.join();
  close(n_listener);
  std::printf("  node CPU %.0f%% on average, VmHWM %ld kB\n", 100 * cpu / window,
              StatusKiB(v.pid, "VmHWM:"));
}

// True once the node's log has a line holding every text of parts, within limit_s.
bool LogSays(const std::filesystem::path& log, const std::vector<std::string>& parts,
             double limit_s) {
  const auto start = Clock::now();
  while (Since(start) < limit_s) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string& p) { return line.find(p) != std::string::npos; })) {
        return true;
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

void Outage(const std::string& binary, int hosts, int groups) {
  std::printf("outage: %d hosts in %d /16s link 4 s each and turn into black holes; N, linked "
              "60 s with a block, goes down and comes back\n",
              hosts, groups);
  NodeProcess v(binary, "outage");
  auto crowd = LinkCrowd(v.p2p, hosts, groups);
  const BlackHoles& holes = *crowd;
  const std::string n_host = "127.4.0.1";
  std::string n_addr;
  close(ListenOn(n_host, &n_addr));  // N is down for the node's dials from the start
  const int n_port = std::atoi(n_addr.substr(n_addr.rfind(':') + 1).c_str());
  const core::Block block = bench::Next(core::GenesisBlock(), bench::KeyOf(0).Address());
  const std::string relay = FrameOf(p2p::Body(
      p2p::Encode(p2p::kNewBlock, p2p::NewBlockPayload{std::make_shared<core::Block>(block)})));
  if (!LinkFor(v.p2p, n_host, "honest-n", n_addr, 60s, relay)) Die("N could not link");
  const auto left = Clock::now();
  if (!LogSays(v.dir / "node.log", {n_addr, "last 3 dials failed"}, 600)) {
    Die("N's dials never failed");
  }
  std::printf("  the node's dials to N failed 3 times %.1f s after it left\n", Since(left));
  std::this_thread::sleep_for(5s);
  std::string again;
  int n_listener = ListenOn(n_host, &again, n_port);
  const auto back = Clock::now();
  const int taken_before = holes.taken();
  const double cpu_before = CpuSeconds(v.pid);
  int dials = 0;
  int kept = AnswerDial(n_listener, "honest-n", n_addr, back, LimitS(), &dials);
  const double redial = Since(back);
  const double cpu = CpuSeconds(v.pid) - cpu_before;
  if (kept < 0) {
    std::printf("  N not redialled within %.0f s of coming back\n", LimitS());
  } else {
    std::printf("  N redialled %.1f s after coming back\n", redial);
    close(kept);
  }
  close(n_listener);
  std::printf("  black-hole links the node made meanwhile: %d (%d in all)\n",
              holes.taken() - taken_before, holes.taken());
  std::printf("  node CPU %.0f%% on average, VmHWM %ld kB\n", 100 * cpu / redial,
              StatusKiB(v.pid, "VmHWM:"));
}

constexpr int kSenders = 64;
constexpr int kPoolTxs = 5;
constexpr int kRelayed = 30;

void Pool(const std::string& binary, int loopers) {
  std::printf("pool: %d peers loop getmempool (a pool of %d transactions); A relays %d transactions "
              "to B\n",
              loopers, kPoolTxs, kRelayed);
  std::vector<wallet::Wallet> keys;
  for (int i = 0; i <= kSenders; ++i) keys.push_back(bench::KeyOf(i));
  NodeProcess v(binary, loopers ? "pool" : "pool-control", [&](const std::string& dir) {
    std::vector<core::Transaction> funding;
    for (int i = 1; i <= kSenders; ++i) {
      funding.push_back(bench::Transfer(keys[0], keys[i].Address(), 1'000'000, 1, i - 1));
    }
    auto chain = core::NewBlockchain(dir);
    if (!chain) Die(chain.error().message());
    core::Block b1 = bench::Next(core::GenesisBlock(), keys[0].Address());
    core::Block b2 = bench::Next(b1, keys[0].Address(), std::move(funding));
    for (const core::Block* b : {&b1, &b2}) {
      if (auto ok = (*chain)->AddBlock(*b); !ok) Die(ok.error().message());
    }
  });
  auto tx = [&](int sender) {
    return std::make_shared<core::Transaction>(
        bench::Transfer(keys[sender], keys[0].Address(), 100, 1, 0));
  };
  {
    std::vector<core::TxPtr> pool;
    for (int i = 1; i <= kPoolTxs; ++i) pool.push_back(tx(i));
    int fd = DialNode(v.p2p, "127.30.0.9");
    bool ok = fd >= 0 && SendAll(fd, Hello("loader", "")) &&
              SendAll(fd, FrameOf(p2p::Body(p2p::Encode(p2p::kMempool, p2p::MemPoolPayload{pool})))) &&
              SendAll(fd, FrameOf(R"({"type":"getmempool","payload":{}})"));
    std::string got;
    while (ok && got.find(R"("type":"mempool")") == std::string::npos) ok = ReadSome(fd, got, 65536);
    if (fd >= 0) close(fd);
    if (!ok) Die("loader");
  }

  std::atomic<bool> stop{false};
  std::atomic<long> asked{0};
  std::atomic<int> cut{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < loopers; ++i) {
    loops.emplace_back([&, i] {
      int fd = Dial(v.p2p, "127.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 0, 1);
      if (fd < 0) return;
      // 100 asks a send, so that the loopers' own sends take little of the machine.
      std::string ask;
      for (int k = 0; k < 100; ++k) ask += FrameOf(R"({"type":"getmempool","payload":{}})");
      bool ok = SendAll(fd, Hello("looper-" + std::to_string(i), ""));
      char buf[65536];
      std::string_view rest;
      while (ok && !stop) {
        if (rest.empty()) rest = ask;
        // A send that timed out, the node not reading: the rest of the frame goes next time.
        ok = SendRest(fd, rest) || errno == EAGAIN || errno == EWOULDBLOCK;
        if (rest.empty()) asked += 100;
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
      if (!ok) ++cut;
      close(fd);
    });
  }
  // B reads everything and notes when each relayed sender's transaction arrives.
  int a = DialNode(v.p2p, "127.30.0.1");
  int b = DialNode(v.p2p, "127.30.0.2");
  if (a < 0 || b < 0 || !SendAll(a, Hello("honest-a", "")) || !SendAll(b, Hello("honest-b", ""))) {
    Die("honest peers");
  }
  std::vector<Clock::time_point> sent(kRelayed), arrived(kRelayed);
  std::mutex arrived_mu;
  std::atomic<bool> b_done{false};
  std::thread reader([&] {
    std::string got;
    std::vector<bool> seen(kRelayed);
    int left = kRelayed;
    auto give_up = Clock::now() + 120s;
    while (left > 0 && Clock::now() < give_up && ReadSome(b, got, 1 << 20)) {
      for (int k = 0; k < kRelayed; ++k) {
        if (seen[k] || got.find(keys[10 + k].Address()) == std::string::npos) continue;
        std::lock_guard<std::mutex> g(arrived_mu);
        arrived[k] = Clock::now();
        seen[k] = true;
        --left;
      }
      // Frames already searched need no second look; an address split across reads is kept.
      if (got.size() > 4096) got.erase(0, got.size() - 4096);
    }
    b_done = true;
  });
  std::thread drain_a([&] {
    char buf[65536];
    while (recv(a, buf, sizeof buf, 0) > 0) {
    }
  });
  std::this_thread::sleep_for(3s);  // the loopers are under way and A and B registered
  const auto t0 = Clock::now();
  const double cpu_before = CpuSeconds(v.pid);
  const double own_before = CpuSeconds(getpid());
  const long asked_before = asked.load();
  for (int k = 0; k < kRelayed; ++k) {
    {
      std::lock_guard<std::mutex> g(arrived_mu);
      sent[k] = Clock::now();
    }
    if (!SendAll(a, FrameOf(p2p::Body(p2p::Encode(p2p::kNewTx, p2p::NewTxPayload{tx(10 + k)}))))) {
      Die("A's send");
    }
    std::this_thread::sleep_for(300ms);
  }
  while (!b_done && Since(t0) < 60) std::this_thread::sleep_for(50ms);
  const double window = Since(t0);
  const double cpu = CpuSeconds(v.pid) - cpu_before;
  const double own = CpuSeconds(getpid()) - own_before;
  const long asks = asked.load() - asked_before;
  stop = true;
  for (auto& t : loops) t.join();
  shutdown(a, SHUT_RDWR);
  shutdown(b, SHUT_RDWR);
  reader.join();
  drain_a.join();
  close(a);
  close(b);
  std::vector<double> ms;
  {
    std::lock_guard<std::mutex> g(arrived_mu);
    for (int k = 0; k < kRelayed; ++k) {
      if (arrived[k] != Clock::time_point{}) {
        ms.push_back(std::chrono::duration<double, std::milli>(arrived[k] - sent[k]).count());
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("  no relayed transaction reached B\n");
  } else {
    std::printf("  %zu of %d relayed; A to B median %.1f ms, max %.1f ms\n", ms.size(), kRelayed,
                ms[ms.size() / 2], ms.back());
  }
  std::printf("  loopers sent %ld getmempool in %.1f s; %d of %d loopers were cut\n", asks, window,
              cut.load(), loopers);
  std::printf("  node CPU %.0f%% on average (the peers' own %.0f%%), VmHWM %ld kB\n",
              100 * cpu / window, 100 * own / window, StatusKiB(v.pid, "VmHWM:"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelkmint").string();
  std::vector<std::string> runs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.find('/') != std::string::npos) {
      binary = a;
    } else {
      runs.push_back(a);
    }
  }
  if (runs.empty()) {
    runs = {"redial-control", "redial",         "claim-control", "claim-addr",  "claim-id",
            "outage-control", "outage",         "pool-control",  "pool"};
  }
  for (const std::string& r : runs) {
    if (r == "redial") Redial(binary, 400, 200);
    if (r == "redial-1000") Redial(binary, 1000, 200);
    if (r == "redial-control") Redial(binary, 0, 1);
    if (r == "claim-control") Claims(binary, Claim::kNone);
    if (r == "claim-addr") Claims(binary, Claim::kListenAddr);
    if (r == "claim-id") Claims(binary, Claim::kNodeID);
    if (r == "outage") Outage(binary, 400, 200);
    if (r == "outage-control") Outage(binary, 0, 1);
    if (r == "pool") Pool(binary, 100);
    if (r == "pool-control") Pool(binary, 0);
    std::fflush(stdout);
  }
  return 0;
}
