// Loopback keep-alive load on a server's "/status", and the bare cpp-httplib server answering a
// constant that the benchmarks measure against. "x_baseline" is a run's rate over the
// baseline's with the same number of clients, same program run.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zelk::bench {

inline constexpr int kRequestsPerClient = 2000;

// One keep-alive connection sending `count` GETs of /status one after the other; false unless
// every one got a whole 200 reply.
inline bool RunClient(uint16_t port, int count) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  static constexpr char kRequest[] = "GET /status HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::string buf;
  char tmp[16384];
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    ok = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
    size_t need = std::string::npos;
    while (ok) {
      if (need == std::string::npos) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          if (!buf.starts_with("HTTP/1.1 200 ")) ok = false;
          size_t cl = buf.find("Content-Length: ");
          need = end + 4 + (cl < end ? std::stoul(buf.substr(cl + 16)) : 0);
        }
      }
      if (ok && need != std::string::npos && buf.size() >= need) {
        buf.erase(0, need);
        break;
      }
      if (!ok) break;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) ok = false;
      else buf.append(tmp, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// Runs state.range(0) clients once per iteration and reports the rate, against the baseline's
// when this is not the baseline.
inline void Load(benchmark::State& state, uint16_t port, bool baseline) {
  static std::map<int64_t, double> baselines;  // clients -> requests per second
  const int clients = static_cast<int>(state.range(0));
  uint64_t requests = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        if (!RunClient(port, kRequestsPerClient)) ok = false;
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("a request went unanswered");
      return;
    }
    requests += static_cast<uint64_t>(clients) * kRequestsPerClient;
  }
  double rate = seconds > 0 ? static_cast<double>(requests) / seconds : 0;
  state.counters["req/s"] = rate;
  if (baseline) {
    baselines[clients] = rate;
  } else if (baselines.contains(clients) && baselines[clients] > 0) {
    state.counters["x_baseline"] = rate / baselines[clients];
  }
}

// The baseline: a bare cpp-httplib server answering "/status" with body.
inline void LoadBareHttplib(benchmark::State& state, const std::string& body) {
  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1u << 30);
  svr.set_keep_alive_timeout(120);
  // A thread for every connection, as the servers measured against it have.
  const size_t threads = static_cast<size_t>(state.range(0)) + 2;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    state.SkipWithError("bind failed");
    return;
  }
  std::thread serving([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Load(state, static_cast<uint16_t>(port), /*baseline=*/true);
  svr.stop();
  serving.join();
}

}  // namespace zelk::bench
