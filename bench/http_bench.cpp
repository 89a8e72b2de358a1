// Requests per second over loopback keep-alive connections, N client threads each on its own
// connection: a bare cpp-httplib server answering a constant (the baseline) against the httpx
// server answering a JSON route built per request like the RPC's "/status". "x_baseline" is
// the httpx rate over the baseline's with the same number of clients, same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "httpx/json_reply.h"
#include "httpx/listener.h"
#include "httpx/router.h"
#include "httpx/server.h"

namespace zelk::httpx {
namespace {

constexpr int kRequestsPerClient = 2000;

std::map<int64_t, double> g_baseline;  // clients -> requests per second

// The shape of the RPC's status reply.
void WriteStatus(base::JsonWriter& j) {
  j.BeginObject()
      .Key("coin").String("ZelkMint")
      .Key("ticker").String("ZELK")
      .Key("height").Uint(123456)
      .Key("tip_hash").String("00000000a3f1c2d4e5f60718293a4b5c6d7e8f90112233445566778899aabbcc")
      .Key("difficulty_bits").Uint(0x1d00ffff)
      .Key("peers").Int(8)
      .Key("mempool_size").Int(42)
      .Key("next_block_reward").Uint(5000000000)
      .Key("mining").Bool(false)
      .Key("hashes").Uint(0)
      .EndObject();
}

// One keep-alive connection sending `count` GETs one after the other.
bool RunClient(uint16_t port, int count) {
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
          size_t cl = buf.find("Content-Length: ");
          need = end + 4 + (cl < end ? std::stoul(buf.substr(cl + 16)) : 0);
        }
      }
      if (need != std::string::npos && buf.size() >= need) {
        buf.erase(0, need);
        break;
      }
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) ok = false;
      else buf.append(tmp, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// Runs the clients once per iteration and reports the rate.
void Load(benchmark::State& state, uint16_t port, bool baseline) {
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
      state.SkipWithError("a client failed");
      return;
    }
    requests += static_cast<uint64_t>(clients) * kRequestsPerClient;
  }
  double rate = seconds > 0 ? static_cast<double>(requests) / seconds : 0;
  state.counters["req/s"] = rate;
  if (baseline) {
    g_baseline[clients] = rate;
  } else if (g_baseline.contains(clients) && g_baseline[clients] > 0) {
    state.counters["x_baseline"] = rate / g_baseline[clients];
  }
}

void BM_BareHttplib(benchmark::State& state) {
  base::JsonWriter status;
  WriteStatus(status);
  const std::string body = status.str() + "\n";
  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1u << 30);
  svr.set_keep_alive_timeout(120);
  // A thread for every connection, as in the httpx server.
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

void BM_Httpx(benchmark::State& state) {
  Router rt;
  rt.Handle("/status", [](ResponseWriter& w, Request&) {
    base::JsonWriter j;
    WriteStatus(j);
    WriteJSON(w, 200, j);
  });
  auto l = Listen("127.0.0.1:0");
  if (!l) {
    state.SkipWithError(l.error().message().c_str());
    return;
  }
  uint16_t port = l->port();
  auto server = NewServer(rt);
  if (!server->Start(std::move(*l))) {
    state.SkipWithError("start failed");
    return;
  }
  Load(state, port, /*baseline=*/false);
  server->Shutdown();
}

BENCHMARK(BM_BareHttplib)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Httpx)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::httpx

BENCHMARK_MAIN();
