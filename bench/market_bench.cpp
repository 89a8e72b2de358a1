// Order placement speed of the market engine: a mixed stream of 70% resting and 30% crossing
// orders against a book held near 10,000 resting orders. The baseline is the same stream on
// the plain layout of sorted vectors, re-sorted after every rest and shifted after every fill;
// "x_baseline" is a run's rate over the baseline's, same run. The same stream also goes through
// POST /api/v1/orders over one loopback keep-alive connection; its "x_engine" is its rate over
// the engine's, in wall-clock time since the work is split between client and server threads.
// A long trade stream shows the memory of the 24-hour trade store levelling off.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "httpx/listener.h"
#include "httpx/server.h"
#include "market/decimal.h"
#include "market/engine.h"
#include "market/server.h"
#include "stress_util.h"

namespace zelk::market {
namespace {

const std::string kPair = "ZELK_USDT";
constexpr uint64_t kMid = 10'000'000;
constexpr uint64_t kLot = 100'000'000;  // every resting order is one coin
constexpr size_t kTarget = 9'900;       // resting orders the stream keeps the book near

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double g_baseline_rate = 0;  // orders per second of BM_SortedVectors
double g_engine_rate = 0;    // orders per second of BM_Engine

uint64_t Next(uint64_t& s) {  // xorshift64: cheap next to a placement
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// The stream: resting orders a little way off the middle on the thinner side, crossing
// orders that take two or three whole lots from the thicker side, which holds the book near
// kTarget. `place` returns the number of trades an order made. Returns orders per second by
// `clock`.
template <class Place>
double RunStream(benchmark::State& state, bool baseline, Place&& place,
                 double (*clock)() = ThreadCpuSeconds) {
  size_t bids = kTarget / 2, asks = kTarget / 2;
  uint64_t rng = 88172645463325252ull, trades = 0;
  const double begin = clock();
  for (auto _ : state) {
    const uint64_t r = Next(rng);
    if (r % 10 < 7) {
      const bool buy = bids <= asks;
      const uint64_t offset = 1 + (r >> 8) % 1000;
      place(buy ? kBuy : kSell, buy ? kMid - offset : kMid + offset, kLot);
      ++(buy ? bids : asks);
    } else {
      const bool buy = asks >= bids;
      const size_t total = bids + asks;
      const uint64_t lots = total > kTarget ? 3 : total < kTarget - 20 ? 2 : 2 + (r >> 8) % 3 / 2;
      const size_t made = place(buy ? kBuy : kSell, buy ? kMid + 2000 : kMid - 2000, lots * kLot);
      (buy ? asks : bids) -= made;
      trades += made;
    }
  }
  const double seconds = clock() - begin;
  const double orders = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["trades/s"] = benchmark::Counter(static_cast<double>(trades),
                                                  benchmark::Counter::kIsRate);
  state.counters["resting"] = static_cast<double>(bids + asks);
  const double rate = seconds > 0 ? orders / seconds : 0;
  if (baseline) g_baseline_rate = rate;
  if (g_baseline_rate > 0) state.counters["x_baseline"] = rate / g_baseline_rate;
  return rate;
}

// Resting orders on both sides of the middle, at 1,000 prices each.
template <class Place>
void Prefill(Place&& place) {
  for (size_t i = 0; i < kTarget / 2; ++i) {
    place(kBuy, kMid - 1 - i % 1000, kLot);
    place(kSell, kMid + 1 + i % 1000, kLot);
  }
}

// The plain layout: each side a vector kept sorted by stable-sorting after every append.
class SortedVectorBook {
 public:
  size_t Place(std::string_view side, uint64_t price, uint64_t amount, bool sort = true) {
    Order o{RandID(), kPair, Side(side), price, amount, amount, 1};
    const bool buy = side == kBuy;
    auto& opposite = buy ? asks_ : bids_;
    size_t made = 0;
    while (o.Remaining > 0 && !opposite.empty()) {
      Order& best = opposite.front();
      if (buy ? best.Price > price : best.Price < price) break;
      const uint64_t q = std::min(o.Remaining, best.Remaining);
      o.Remaining -= q;
      best.Remaining -= q;
      trades_.push_back({RandID(), kPair, best.Price, q, o.Side, 1});
      ++made;
      if (best.Remaining == 0) opposite.erase(opposite.begin());
    }
    if (o.Remaining > 0) {
      auto& own = buy ? bids_ : asks_;
      own.push_back(std::move(o));
      if (sort) Sort(buy);
    }
    return made;
  }
  void Sort(bool buy) {
    auto& own = buy ? bids_ : asks_;
    std::stable_sort(own.begin(), own.end(), [buy](const Order& a, const Order& b) {
      if (a.Price != b.Price) return buy ? a.Price > b.Price : a.Price < b.Price;
      return a.Timestamp < b.Timestamp;
    });
  }

 private:
  std::vector<Order> bids_, asks_;
  std::vector<Trade> trades_;
};

void BM_SortedVectors(benchmark::State& state) {
  SortedVectorBook book;
  Prefill([&](std::string_view side, uint64_t price, uint64_t amount) {
    book.Place(side, price, amount, false);
  });
  book.Sort(true);
  book.Sort(false);
  RunStream(state, true, [&](std::string_view side, uint64_t price, uint64_t amount) {
    return book.Place(side, price, amount);
  });
}

void BM_Engine(benchmark::State& state) {
  Market m({{kPair, "ZELK", "USDT"}});
  auto place = [&](std::string_view side, uint64_t price, uint64_t amount) -> size_t {
    auto r = m.Place(kPair, side, price, amount);
    if (!r) {  // the stream keeps the book below its bound, so this is a fault
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::abort();
    }
    return r->Trades.size();
  };
  Prefill(place);
  g_engine_rate = RunStream(state, false, place);
}

// A client on one keep-alive loopback connection posting orders and counting their fills.
class OrderClient {
 public:
  explicit OrderClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  }
  ~OrderClient() { ::close(fd_); }

  size_t Place(std::string_view side, uint64_t price, uint64_t amount) {
    const std::string body = "{\"pair\":\"" + kPair + "\",\"side\":\"" + std::string(side) +
                             "\",\"price\":\"" + dec(price) + "\",\"amount\":\"" + dec(amount) +
                             "\"}";
    std::string req = "POST /api/v1/orders HTTP/1.1\r\nHost: bench\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      Die("send");
    }
    size_t need = std::string::npos, head = 0;
    for (;;) {
      if (need == std::string::npos && (head = buf_.find("\r\n\r\n")) != std::string::npos) {
        const size_t cl = buf_.find("Content-Length: ");
        if (cl > head || buf_.compare(0, 12, "HTTP/1.1 200") != 0) Die(buf_.c_str());
        head += 4;
        need = head + std::stoul(buf_.substr(cl + 16));
      }
      if (need != std::string::npos && buf_.size() >= need) break;
      char tmp[16384];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) Die("recv");
      buf_.append(tmp, static_cast<size_t>(n));
    }
    size_t fills = 0;
    for (size_t at = buf_.find("\"taker_side\"", head); at < need;
         at = buf_.find("\"taker_side\"", at + 1)) {
      ++fills;
    }
    buf_.erase(0, need);
    return fills;
  }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "order client: %s\n", what);
    std::abort();
  }
  int fd_ = -1;
  std::string buf_;
};

void BM_EngineOverLoopback(benchmark::State& state) {
  Market m({{kPair, "ZELK", "USDT"}});
  Server front(m);
  auto listener = httpx::Listen("127.0.0.1:0");
  if (!listener) std::abort();
  const uint16_t port = listener->port();
  std::unique_ptr<httpx::Server> server = httpx::NewServer(front.Handler());
  if (!server->Start(std::move(*listener))) std::abort();
  {
    OrderClient client(port);
    auto place = [&](std::string_view side, uint64_t price, uint64_t amount) {
      return client.Place(side, price, amount);
    };
    Prefill(place);
    const double rate = RunStream(state, false, place, WallSeconds);
    if (g_engine_rate > 0) state.counters["x_engine"] = rate / g_engine_rate;
  }
  server->Shutdown();
}

// The process's peak resident size in MiB.
double PeakMiB() { return static_cast<double>(stress::StatusKiB(getpid(), "VmHWM:")) / 1024; }

// A long stream of trades, one per order: buys of one to four lots taking from a sell that
// lasts the whole run, on a clock that moves on a second every `range(0)` trades. The peak
// resident size is printed every million trades; "hwm_growth_MiB" is its growth over the
// second half of the run, which stays near 0 once the 24-hour store is full (at 20,000
// trades a second the exact part fills in under a minute; at 40 a second the folded
// seconds take a day). "ticker_us" is one ticker read at the end.
void BM_TradeStream(benchmark::State& state) {
  const int64_t per_second = state.range(0);
  int64_t now = 1'700'000'000;
  Market m({{kPair, "ZELK", "USDT"}}, [&now] { return now; });
  if (!m.Place(kPair, kSell, kMid, uint64_t{1} << 62)) std::abort();
  uint64_t rng = 88172645463325252ull;
  const int64_t half = state.max_iterations / 2;
  int64_t trades = 0;
  double hwm_half = 0;
  for (auto _ : state) {
    const uint64_t r = Next(rng);
    auto p = m.Place(kPair, kBuy, kMid + r % 1000, (1 + (r >> 10) % 4) * kLot);
    if (!p || p->Trades.size() != 1) std::abort();
    if (++trades % per_second == 0) ++now;
    if (trades == half) hwm_half = PeakMiB();
    if (trades % 1'000'000 == 0) {
      std::printf("  trade stream at %lld/s: %lld trades, VmHWM %.1f MiB\n",
                  static_cast<long long>(per_second), static_cast<long long>(trades), PeakMiB());
      std::fflush(stdout);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hwm_MiB"] = PeakMiB();
  state.counters["hwm_growth_MiB"] = PeakMiB() - hwm_half;
  const double begin = WallSeconds();
  benchmark::DoNotOptimize(m.Ticker(kPair));
  state.counters["ticker_us"] = (WallSeconds() - begin) * 1e6;
}

// What one identifier costs, and what it would cost with one RAND_bytes call per identifier.
void BM_RandID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RandID());
  state.SetItemsProcessed(state.iterations());
}

void BM_RandBytes12(benchmark::State& state) {
  uint8_t buf[12];
  for (auto _ : state) {
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
}

// The baseline runs first so the engine's line can be compared with it, and the engine before
// the loopback run.
BENCHMARK(BM_SortedVectors);
BENCHMARK(BM_Engine);
BENCHMARK(BM_EngineOverLoopback)->UseRealTime();
BENCHMARK(BM_RandID);
BENCHMARK(BM_RandBytes12);
// Last, since it raises the process's peak for everything after it.
BENCHMARK(BM_TradeStream)->Arg(20'000)->Arg(40)->Iterations(8'000'000);

}  // namespace
}  // namespace zelk::market

BENCHMARK_MAIN();
