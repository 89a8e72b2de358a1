// Full-scale attempts to cut a node off, each against a fresh node with the default limits,
// all on the loopback, in this process:
//  1. 32 links from 8 addresses that read the hello, never answer and reconnect when cut;
//  2. 140 handshaken idle peers from 32 addresses ("getpeers" every 50 s), reconnecting when
//     cut, while the node's seed comes up only during the attack;
//  3. 10 peers that each announce 1,000 addresses of a listener that never accepts, then the
//     node's seed restarts.
// Prints how long an honest node took to join the victim, how long the victim took to reach
// its seed, whether it kept an outbound link, and the process's peak memory (VmHWM).
//
//   bench_eclipse_stress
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

}  // namespace
}  // namespace zelk::p2p

int main() {
  zelk::p2p::HandshakeHolders();
  zelk::p2p::IdlePeers();
  zelk::p2p::PoisonedBook();
  return 0;
}
