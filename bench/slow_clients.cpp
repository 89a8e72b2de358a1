// Slow clients against one httpx server with the default options every service uses (512
// connections): connections that send a POST head and then trickle their bodies, from many
// source addresses and then from one, and clients that ask for a block's 16 MiB JSON or its
// page and never read.
// While each attack runs, a probe from another address asks for "/status" every 300 ms; the
// program prints how long the probes waited and the process's peak memory (VmHWM).
//
//   bench_slow_clients [trickling connections, default 1500] [never-reading clients, default 512]
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "httpx/json_reply.h"
#include "httpx/listener.h"
#include "httpx/middleware.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "httpx/shared_replies.h"
#include "stress_util.h"

namespace {

using namespace zelk::httpx;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Milliseconds until a whole "/status" reply arrived on a new connection; -1 when none came
// within 10 s.
long Probe(uint16_t port) {
  std::string got;
  long ms = zelk::stress::TimedGet(port, "/status", "127.0.0.1", 10, &got);
  return got.find("\r\n\r\nok") == std::string::npos ? -1 : ms;
}

// Probes every 300 ms for `length` and prints how long they waited.
void ProbeFor(uint16_t port, std::chrono::seconds length, const char* what) {
  zelk::stress::WaitTimes waits;
  auto end = Clock::now() + length;
  while (Clock::now() < end) {
    waits.Add(Probe(port));
    std::this_thread::sleep_for(300ms);
  }
  std::printf("%-44s probes %3zu answered, %d unanswered; wait ms p50 %ld p90 %ld max %ld; >1 s: %ld; VmHWM %ld kB\n",
              what, waits.ms.size(), waits.lost, waits.At(0.5), waits.At(0.9), waits.At(1.0), waits.Over(1000),
              zelk::stress::StatusKiB(getpid(), "VmHWM:"));
  std::fflush(stdout);
}

// Keeps `count` connections sending a POST head and a body byte every 2 s; a closed one is
// opened again at once, so freed slots go back to the attack.
void Trickle(uint16_t port, int count, bool one_address, std::chrono::seconds length) {
  static constexpr char kHead[] =
      "POST /tx HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nx";
  auto from = [&](int i) {
    return one_address ? std::string("127.0.0.2")
                       : "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
  };
  std::vector<int> fds(static_cast<size_t>(count), -1);
  auto open = [&](int i) {
    int fd = zelk::stress::Dial(port, from(i), 0, 2);
    if (fd >= 0) ::send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL);
    fds[static_cast<size_t>(i)] = fd;
  };
  for (int i = 0; i < count; ++i) open(i);
  std::atomic<bool> stop{false};
  std::thread keeper([&] {
    auto next_byte = Clock::now();
    while (!stop) {
      bool tick = Clock::now() >= next_byte;
      if (tick) next_byte = Clock::now() + 2s;
      for (int i = 0; i < count && !stop; ++i) {
        int& fd = fds[static_cast<size_t>(i)];
        char c;
        ssize_t r = fd < 0 ? 0 : ::recv(fd, &c, 1, MSG_DONTWAIT);
        bool closed = fd < 0 || r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                      r > 0;  // a reply (408) means the server is done with it
        if (!closed && tick) closed = ::send(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0;
        if (closed) {
          if (fd >= 0) ::close(fd);
          open(i);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(2s);  // the attack fills every slot and the accept queue
  std::string what = std::to_string(count) + " trickling bodies from " +
                     (one_address ? std::string("one address") : std::to_string(count) + " addresses");
  ProbeFor(port, length, what.c_str());
  stop = true;
  keeper.join();
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// `count` clients with a small receive window ask for a block's 16 MiB JSON, or its page, and
// never read.
void NeverRead(uint16_t port, int count, std::chrono::seconds length) {
  std::vector<int> fds;
  static constexpr char kBlock[] = "GET /block HTTP/1.1\r\nHost: a\r\n\r\n";
  static constexpr char kPage[] = "GET /page HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = zelk::stress::Dial(port, "127.0.1." + std::to_string(1 + i % 250), 4096, 2);
    if (fd >= 0 && i % 2 == 0) ::send(fd, kBlock, sizeof kBlock - 1, MSG_NOSIGNAL);
    if (fd >= 0 && i % 2 == 1) ::send(fd, kPage, sizeof kPage - 1, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(2s);
  std::string what = std::to_string(count) + " clients never reading a block or page";
  ProbeFor(port, length, what.c_str());
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int trickling = argc > 1 ? std::atoi(argv[1]) : 1500;
  int never_read = argc > 2 ? std::atoi(argv[2]) : 512;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  auto rt = std::make_shared<Router>();
  rt->Handle("/status", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  rt->Handle("/tx", MaxBytes(1 << 20, [](ResponseWriter& w, Request& r) {
               std::string body;
               auto st = r.ReadAll(body);
               w.Write(st ? "accepted" : st.error().message());
             }));
  // As the explorer and RPC serve a block: its JSON built once for every client, and its page
  // (small, but slow to build from a large block) once per block.
  auto replies = std::make_shared<SharedReplies>();
  rt->Handle("/block", [replies](ResponseWriter& w, Request&) {
    WriteSharedJSON(w, *replies, "block",
                    [](zelk::base::JsonWriter& j) { j.String(std::string(16'777'000, 'b')); });
  });
  rt->Handle("/page", [replies](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteShared(replies->Get("page", [] {
      auto until = Clock::now() + 230ms;
      while (Clock::now() < until) {
      }
      return std::string(5000, 'p');
    }));
  });
  auto listener = Listen("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  uint16_t port = listener->port();
  auto server = NewServer([rt](ResponseWriter& w, Request& r) { rt->Serve(w, r); });
  if (!server->Start(std::move(*listener))) return 1;

  ProbeFor(port, 3s, "no attack");
  Trickle(port, trickling, false, 12s);
  std::this_thread::sleep_for(1s);
  Trickle(port, trickling * 4 / 5, true, 12s);
  std::this_thread::sleep_for(1s);
  NeverRead(port, never_read, 10s);
  server->Shutdown();
  return 0;
}
