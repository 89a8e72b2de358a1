// Hostile input against a real node: 128 peers each send a 16 MiB frame of the worst shape
// (half before their handshake, half as a "newblock" after it) while 512 HTTP clients post
// 1 MiB bodies of "[{},{},...]" to a service route of a node without a token. A watcher asks
// "/status" and posts "/tx" throughout. Prints the node's peak resident memory (VmHWM), the
// slowest "/status" and "/tx" and whether the node is still up. Then, in cycles, 16 peers and
// 16 HTTP clients announce 16 MiB (a frame length, a "/submitwork" Content-Length) and send
// nothing, while honest "POST /tx" and "GET /status" requests are timed.
//
//   bench_input_stress [path/to/zelkmint]   (default: ./zelkmint)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stress_util.h"

namespace {

using namespace zelk::stress;

// Honest requests come from an address of their own, as a newcomer's would: outside every
// range the attackers use (2 to 129, 150 to 165, 200 to 215).
constexpr int kHonest = 250;

// A list of "{}" filling size bytes together with prefix and suffix.
std::string Filled(std::string_view prefix, std::string_view suffix, size_t size) {
  std::string s(prefix);
  s.reserve(size);
  s += '[';
  while (s.size() + 3 + suffix.size() + 1 <= size) s += s.back() == '[' ? "{}" : ",{}";
  s += ']';
  s += suffix;
  return s;
}

long MillisSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

struct Waits {
  long tx_worst_ms = 0, status_worst_ms = 0;
  int tx_answered = 0, tx_asked = 0, status_answered = 0, status_asked = 0;
};

// 16 peers (half of them registered first) and 16 HTTP clients announce 16 MiB and stall for
// a few seconds, in `cycles` rounds; honest requests meanwhile are timed.
Waits SilentSenders(int p2p, int rpc, int cycles) {
  Waits w;
  const std::string big_header("\x01\x00\x00\x00", 4);  // a frame length of 16 MiB
  for (int c = 0; c < cycles; ++c) {
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
      int fd = Connect(p2p, 200 + i);
      if (fd < 0) continue;
      std::string hello = FrameOf(R"({"type":"hello","payload":{"version":1,"height":0,"listen_addr":"","node_id":"silent)" +
                                std::to_string(c * 16 + i) + R"("}})");
      if (i % 2 == 0) SendAll(fd, hello);
      SendAll(fd, big_header);
      fds.push_back(fd);
    }
    for (int i = 0; i < 16; ++i) {
      int fd = Connect(rpc, 150 + i);
      if (fd < 0) continue;
      SendAll(fd, "POST /submitwork HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n\r\n");
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      auto t0 = Clock::now();
      w.tx_asked++;
      if (HttpPost(rpc, "/tx", R"({"from":"x","amount":1})", kHonest) > 0) w.tx_answered++;
      w.tx_worst_ms = std::max(w.tx_worst_ms, MillisSince(t0));
      t0 = Clock::now();
      w.status_asked++;
      if (HttpGet(rpc, "/status", kHonest) == 200) w.status_answered++;
      w.status_worst_ms = std::max(w.status_worst_ms, MillisSince(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int fd : fds) close(fd);
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : "./zelkmint";
  auto dir = std::filesystem::temp_directory_path() / ("zelk-stress-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int p2p = FreePort(), rpc = FreePort();
  pid_t pid = StartNode(binary, dir.string(), p2p, rpc);
  if (!WaitHealthy(rpc, pid)) return 1;
  long start_kib = StatusKiB(pid, "VmRSS:");

  const std::string hello_junk = FrameOf(Filled(R"({"type":"hello","payload":)", "}", 16u << 20));
  const std::string hello = FrameOf(
      R"({"type":"hello","payload":{"version":1,"height":0,"listen_addr":"","node_id":"stress"}})");
  const std::string newblock = FrameOf(Filled(
      R"({"type":"newblock","payload":{"block":{"header":{"height":5},"transactions":)", "}}}", 16u << 20));
  const std::string body = Filled("", "", 1u << 20);

  std::atomic<bool> done{false};
  std::atomic<long> worst_status_ms{0}, status_fail{0}, status_ok{0};
  std::atomic<long> worst_tx_ms{0}, tx_fail{0}, tx_ok{0};
  auto note = [](std::atomic<long>& worst, long ms) {
    long prev = worst.load();
    while (ms > prev && !worst.compare_exchange_weak(prev, ms)) {
    }
  };
  std::thread watcher([&] {
    while (!done) {
      auto t0 = Clock::now();
      int code = HttpGet(rpc, "/status", kHonest);
      note(worst_status_ms, MillisSince(t0));
      (code == 200 ? status_ok : status_fail)++;
      t0 = Clock::now();
      code = HttpPost(rpc, "/tx", R"({"from":"x","amount":1})", kHonest);
      note(worst_tx_ms, MillisSince(t0));
      (code > 0 ? tx_ok : tx_fail)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  auto t0 = Clock::now();
  std::atomic<int> frames_sent{0}, posts_answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 128; ++i) {
    threads.emplace_back([&, i] {
      int fd = Connect(p2p, 2 + i);
      if (fd < 0) return;
      bool ok = i % 2 == 0 ? SendAll(fd, hello_junk) : SendAll(fd, hello) && SendAll(fd, newblock);
      if (ok) frames_sent++;
      // Give the node time to read and decode the frame, then leave.
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      auto until = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < until && recv(fd, buf, sizeof buf, 0) > 0) {
      }
      close(fd);
    });
  }
  for (int i = 0; i < 512; ++i) {
    threads.emplace_back([&] {
      if (HttpPost(rpc, "/escrow/create", body) > 0) posts_answered++;
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done = true;
  watcher.join();

  const Waits waits = SilentSenders(p2p, rpc, 3);
  std::printf("silent senders (16 peers + 16 http announcing 16 MiB, 3 rounds): POST /tx %d of %d "
              "answered, slowest %ld ms; GET /status %d of %d, slowest %ld ms\n",
              waits.tx_answered, waits.tx_asked, waits.tx_worst_ms, waits.status_answered,
              waits.status_asked, waits.status_worst_ms);

  bool alive = kill(pid, 0) == 0 && HttpGet(rpc, "/status", kHonest) == 200;
  long hwm = StatusKiB(pid, "VmHWM:");
  std::printf("peers: %d of 128 sent their 16 MiB frame; http: %d of 512 posts of 1 MiB answered; %.1f s\n",
              frames_sent.load(), posts_answered.load(), secs);
  std::printf("node RSS at start %.1f MiB, peak (VmHWM) %.1f MiB\n", start_kib / 1024.0, hwm / 1024.0);
  std::printf("/status during the flood: %ld answered, %ld failed, slowest %ld ms\n", status_ok.load(),
              status_fail.load(), worst_status_ms.load());
  std::printf("POST /tx during the flood: %ld answered, %ld failed, slowest %ld ms\n", tx_ok.load(),
              tx_fail.load(), worst_tx_ms.load());
  std::printf("node still up afterwards: %s\n", alive ? "yes" : "NO");
  StopNode(pid);
  std::filesystem::remove_all(dir);
  return alive && hwm < 1024 * 1024 ? 0 : 1;
}
