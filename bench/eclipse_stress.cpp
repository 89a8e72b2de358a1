// Full-scale attempts to cut a node off, each against a fresh node with the default limits,
// all on the loopback, in this process:
//  1. 32 links from 8 addresses that read the hello, never answer and reconnect when cut;
//  2. 140 handshaken idle peers from 32 addresses ("getpeers" every 50 s), reconnecting when
//     cut, while the node's seed comes up only during the attack;
//  3. 10 peers that each announce 1,000 addresses of a listener that never accepts, then the
//     node's seed restarts;
//  4. the victim's seed and an honest peer that dialled it go down, 1,000 hosts shake hands
//     announcing listeners that never accept and leave, then the two come back (the honest
//     one without seeds, so only the victim's dial brings it back).
// Prints how long an honest node took to join the victim, how long the victim took to reach
// its seed, whether it kept an outbound link, and the process's peak memory (VmHWM).
//
//   bench_eclipse_stress [1 2 3 4 4s 4n]
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/blockchain.h"
#include "core/mempool.h"
#include "p2p/message.h"
#include "p2p/server.h"
#include "stress_util.h"

namespace zelk::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Die(const std::string& what) {
  std::fprintf(stderr, "eclipse_stress: %s\n", what.c_str());
  std::exit(1);
}

// A node of its own: chain, pool and a started peer server with the default limits.
class Node {
 public:
  explicit Node(std::vector<std::string> seeds = {}, std::string listen = "127.0.0.1:0") {
    auto chain = core::NewBlockchain("");
    if (!chain) Die(chain.error().message());
    chain_ = std::move(*chain);
    pool_ = core::NewMempool();
    server_ = New(*chain_, *pool_, std::move(listen), seeds, 0, std::getenv("VERBOSE") != nullptr);
    if (auto ok = server_->Start(); !ok) Die(ok.error().message());
  }
  ~Node() { server_->Stop(); }
  Server& server() { return *server_; }
  std::string addr() const { return server_->BoundAddr(); }

 private:
  std::unique_ptr<core::Blockchain> chain_;
  std::unique_ptr<core::Mempool> pool_;
  std::unique_ptr<Server> server_;
};

// Seconds until done() holds, or -1 after the limit.
double SecondsUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > limit) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Frame(const Message& m) { return stress::FrameOf(Body(m)); }

// Attacking links from 127.0.x.y, each reconnecting as soon as it is cut. After connecting a
// link sends what opening(i) gives (nothing: it holds a handshake slot), then every interval
// what every(i) gives; it reads and drops whatever comes.
class Swarm {
 public:
  using Text = std::function<std::string(size_t)>;
  Swarm(uint16_t port, std::vector<std::string> from, Text opening, Text every = nullptr,
        std::chrono::seconds interval = 50s)
      : port_(port), from_(std::move(from)), opening_(std::move(opening)),
        every_(std::move(every)), interval_(interval) {
    thread_ = std::thread([this] { run(); });
  }
  ~Swarm() {
    stop_ = true;
    thread_.join();
  }
  int connects() const { return connects_.load(); }
  int reads() const { return reads_.load(); }

 private:
  // Connecting and the opening send give up after 2 s: a victim that stopped accepting or
  // reading must not stall the whole swarm.
  int connect(size_t i) {
    int fd = stress::Dial(port_, from_[i], 0, 2);
    if (fd < 0) return -1;
    ++connects_;
    std::string first = opening_(i);
    if (!first.empty() && !stress::SendAll(fd, first)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run() {
    std::vector<pollfd> fds(from_.size(), pollfd{-1, POLLIN, 0});
    auto next_tick = Clock::now() + interval_;
    while (!stop_) {
      for (size_t i = 0; i < fds.size() && !stop_; ++i) {
        if (fds[i].fd < 0) fds[i].fd = connect(i);
      }
      ::poll(fds.data(), fds.size(), 20);
      bool tick = every_ && Clock::now() >= next_tick;
      if (tick) next_tick = Clock::now() + interval_;
      for (size_t i = 0; i < fds.size(); ++i) {
        pollfd& p = fds[i];
        if (p.fd < 0) continue;
        if (tick) {
          std::string t = every_(i);
          (void)::send(p.fd, t.data(), t.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (p.revents == 0) continue;
        char buf[65536];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          ++reads_;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
    }
    for (pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  uint16_t port_;
  std::vector<std::string> from_;
  Text opening_;
  Text every_;
  std::chrono::seconds interval_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> reads_{0};
  std::thread thread_;
};

uint16_t PortOf(const std::string& addr) {
  HostPort hp;
  if (!ParseHostPort(addr, &hp)) Die("bad address " + addr);
  return hp.port;
}

// count addresses 127.0.third.1 .. 127.0.third.hosts, links_each from each, host by host.
std::vector<std::string> Sources(int third, int hosts, int links) {
  std::vector<std::string> out;
  for (int i = 0; i < links; ++i) {
    out.push_back("127.0." + std::to_string(third) + "." + std::to_string(i % hosts + 1));
  }
  return out;
}

std::string Hello(size_t i, const std::string& tag) {
  return Frame(Encode(kHello, HelloPayload{1, 0, "", tag + std::to_string(i)}));
}

void Report(const char* what, double seconds) {
  if (seconds < 0) {
    std::printf("  %-52s not within the limit\n", what);
  } else {
    std::printf("  %-52s %.2f s\n", what, seconds);
  }
}

void HandshakeHolders() {
  std::printf("1. 32 handshake holders from 8 addresses\n");
  Node seed;
  Node victim({seed.addr()});
  if (SecondsUntil([&] { return seed.server().PeerCount() == 1; }, 30s) < 0) Die("no seed link");
  Swarm attack(PortOf(victim.addr()), Sources(1, 8, 32), [](size_t) { return std::string(); });
  SecondsUntil([&] { return attack.reads() >= 32; }, 30s);
  std::this_thread::sleep_for(1s);
  Node honest({victim.addr()});
  Report("honest node joined the victim after", SecondsUntil([&] {
           return honest.server().PeerCount() == 1;
         }, 120s));
  std::printf("  victim kept its outbound link to its seed: %s\n",
              seed.server().PeerCount() == 1 ? "yes" : "no");
  std::printf("  attacking connects: %d\n", attack.connects());
  std::printf("  VmHWM %ld kB\n", stress::StatusKiB(getpid(), "VmHWM:"));
}

void IdlePeers() {
  std::printf("2. 140 idle handshaken peers from 32 addresses\n");
  const std::string late_addr = stress::FreeAddr();
  Node seed;
  Node victim({seed.addr(), late_addr});
  if (SecondsUntil([&] { return seed.server().PeerCount() == 1; }, 30s) < 0) Die("no seed link");
  Swarm attack(
      PortOf(victim.addr()), Sources(2, 32, 140), [](size_t i) { return Hello(i, "idle-"); },
      [](size_t) { return Frame(Message{std::string(kGetPeers), std::string(kEmptyPayload)}); });
  Report("inbound slots full after", SecondsUntil([&] {
           return victim.server().PeerCount() >= 129;
         }, 120s));
  Node honest({victim.addr()});
  Report("honest node joined the victim after", SecondsUntil([&] {
           return honest.server().PeerCount() == 1;
         }, 120s));
  Node late({}, late_addr);
  Report("victim dialled its seed that came up late after", SecondsUntil([&] {
           return late.server().PeerCount() == 1;
         }, 120s));
  std::printf("  victim kept its outbound link to its first seed: %s\n",
              seed.server().PeerCount() == 1 ? "yes" : "no");
  std::printf("  victim peers %lld, attacking connects %d\n",
              static_cast<long long>(victim.server().PeerCount()), attack.connects());
  std::printf("  VmHWM %ld kB\n", stress::StatusKiB(getpid(), "VmHWM:"));
}

int LoopbackLookup(const char*, const char* port, const addrinfo* hints, addrinfo** res) {
  return ::getaddrinfo("127.0.0.1", port, hints, res);
}

void PoisonedBook() {
  std::printf("3. 10 peers announcing 1,000 addresses each of a listener that never accepts\n");
  // Every name leads to one listener whose queue is full: dials to it hang until their limit.
  auto l = Listen("127.0.0.1:0");
  if (!l) Die("listen");
  ::listen(l->fd, 0);
  const uint16_t hang_port = PortOf(l->bound);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(hang_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  SetLookupForTest(&LoopbackLookup);
  {
    const std::string seed_addr = stress::FreeAddr();
    auto seed = std::make_unique<Node>(std::vector<std::string>{}, seed_addr);
    Node victim({seed_addr});
    if (SecondsUntil([&] { return seed->server().PeerCount() == 1; }, 30s) < 0) {
      Die("no seed link");
    }
    // 100 addresses per message, as many as a node takes from one.
    Swarm attack(PortOf(victim.addr()), Sources(3, 10, 10), [&](size_t i) {
      std::string out = Hello(i, "poison-");
      for (int m = 0; m < 10; ++m) {
        PeersPayload p;
        for (int k = 0; k < 100; ++k) {
          p.addrs.push_back("never-" + std::to_string(i) + "-" + std::to_string(m * 100 + k) +
                            ".test:" + std::to_string(hang_port));
        }
        out += Frame(Encode(kPeers, p));
      }
      return out;
    });
    Report("address book full after", SecondsUntil([&] {
             return victim.server().KnownAddrs().size() >= 1000;
           }, 60s));
    std::this_thread::sleep_for(15s);  // the victim's dialling is busy with the junk
    seed.reset();
    std::this_thread::sleep_for(2s);
    seed = std::make_unique<Node>(std::vector<std::string>{}, seed_addr);
    Report("victim reconnected to its restarted seed after", SecondsUntil([&] {
             return seed->server().PeerCount() == 1;
           }, 300s));
    Node honest({victim.addr()});
    Report("honest node joined the victim after", SecondsUntil([&] {
             return honest.server().PeerCount() == 1;
           }, 120s));
    std::printf("  VmHWM %ld kB\n", stress::StatusKiB(getpid(), "VmHWM:"));
  }
  SetLookupForTest(nullptr);
  for (int f : fillers) ::close(f);
  ::close(l->fd);
}

// Listeners on many hosts whose accept queue (of one link, at backlog 0) is taken and that
// never accept: a dial to any of them hangs until the dialler gives up.
class BlackHoles {
 public:
  explicit BlackHoles(const std::vector<std::string>& hosts) {
    for (const std::string& host : hosts) {
      auto l = Listen(host + ":0");
      if (!l) Die("listen on " + host + ": " + l.error().message());
      ::listen(l->fd, 0);
      fds_.push_back(l->fd);
      // Non-blocking: the queue's one place is taken at once.
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(PortOf(l->bound));
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds_.push_back(filler);
      addrs_.push_back(l->bound);
    }
  }
  ~BlackHoles() {
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<std::string>& addrs() const { return addrs_; }

 private:
  std::vector<int> fds_;
  std::vector<std::string> addrs_;
};

// A handshake from host announcing listen, then the link is closed once the victim has
// registered it (its "getmempool" came).
bool HandshakeAndLeave(uint16_t port, const std::string& host, const std::string& id,
                       const std::string& listen) {
  int fd = stress::Dial(port, host, 0, 10);
  if (fd < 0) return false;
  bool ok = stress::SendAll(fd, Frame(Encode(kHello, HelloPayload{1, 0, listen, id})));
  std::string got;
  while (ok && got.find(R"("type":"getmempool")") == std::string::npos) {
    ok = stress::ReadSome(fd, got, 65536);
  }
  ::close(fd);
  return ok;
}

void ProvenCrowd(int hosts, int groups) {
  std::printf("4. V's seed S and an honest H that dialled V go down; %d hosts from %d /16s shake "
              "hands announcing black holes, then leave; S and H come back\n",
              hosts, groups);
  const std::string seed_addr = "127.3.0.1:" + std::to_string(stress::FreePort());
  const std::string honest_addr = stress::FreeAddr();
  auto seed = std::make_unique<Node>(std::vector<std::string>{}, seed_addr);
  Node victim({seed_addr});
  auto honest = std::make_unique<Node>(std::vector<std::string>{victim.addr()}, honest_addr);
  if (SecondsUntil([&] { return victim.server().PeerCount() == 2; }, 30s) < 0) Die("no links");
  std::this_thread::sleep_for(5s);  // linked for a while
  seed.reset();
  honest.reset();
  if (SecondsUntil([&] { return victim.server().PeerCount() == 0; }, 30s) < 0) Die("links stay");
  std::vector<std::string> crowd;
  for (int i = 0; i < hosts; ++i) {
    int g = i % groups;
    int k = i / groups;
    crowd.push_back("127." + std::to_string(5 + g) + "." + std::to_string(k / 250) + "." +
                    std::to_string(k % 250 + 1));
  }
  auto start = Clock::now();
  BlackHoles holes(crowd);
  std::atomic<size_t> next{0};
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < crowd.size(); i = next++) {
        done += HandshakeAndLeave(PortOf(victim.addr()), crowd[i], "crowd-" + std::to_string(i),
                                  holes.addrs()[i]);
      }
    });
  }
  for (auto& t : workers) t.join();
  std::printf("  %d handshakes in %.1f s; victim's seed addresses on offer: %zu\n", done.load(),
              std::chrono::duration<double>(Clock::now() - start).count(),
              victim.server().SeedAddrs().size());
  seed = std::make_unique<Node>(std::vector<std::string>{}, seed_addr);
  honest = std::make_unique<Node>(std::vector<std::string>{}, honest_addr);
  auto back = Clock::now();
  double to_s = -1, to_h = -1;
  while (Clock::now() - back < 240s && (to_s < 0 || to_h < 0)) {
    double t = std::chrono::duration<double>(Clock::now() - back).count();
    if (to_s < 0 && seed->server().PeerCount() > 0) to_s = t;
    if (to_h < 0 && honest->server().PeerCount() > 0) to_h = t;
    std::this_thread::sleep_for(10ms);
  }
  Report("victim linked to its seed S again after", to_s);
  Report("victim linked to the honest H again after", to_h);
  std::printf("  VmHWM %ld kB\n", stress::StatusKiB(getpid(), "VmHWM:"));
}

}  // namespace
}  // namespace zelk::p2p

// With no argument every attempt runs; else those named: 1 2 3 4 (4 with the crowd in one
// /16), 4s (the crowd spread over 100 /16s), 4n (no crowd, for comparison).
int main(int argc, char** argv) {
  std::vector<std::string> runs(argv + 1, argv + argc);
  if (runs.empty()) runs = {"1", "2", "3", "4", "4s", "4n"};
  for (const std::string& r : runs) {
    if (r == "1") zelk::p2p::HandshakeHolders();
    if (r == "2") zelk::p2p::IdlePeers();
    if (r == "3") zelk::p2p::PoisonedBook();
    if (r == "4") zelk::p2p::ProvenCrowd(1000, 1);
    if (r == "4s") zelk::p2p::ProvenCrowd(1000, 100);
    if (r == "4n") zelk::p2p::ProvenCrowd(0, 1);
  }
  return 0;
}
