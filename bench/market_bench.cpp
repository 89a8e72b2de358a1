// Order placement speed of the market engine: a mixed stream of 70% resting and 30% crossing
// orders against a book held near 10,000 resting orders. The baseline is the same stream on
// the plain layout of sorted vectors, re-sorted after every rest and shifted after every fill;
// "x_baseline" is a run's rate over the baseline's, same run.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "market/engine.h"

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

double g_baseline_rate = 0;  // orders per second of BM_SortedVectors

uint64_t Next(uint64_t& s) {  // xorshift64: cheap next to a placement
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// The stream: resting orders a little way off the middle on the thinner side, crossing
// orders that take two or three whole lots from the thicker side, which holds the book near
// kTarget. `place` returns the number of trades an order made.
template <class Place>
void RunStream(benchmark::State& state, bool baseline, Place&& place) {
  size_t bids = kTarget / 2, asks = kTarget / 2;
  uint64_t rng = 88172645463325252ull, trades = 0;
  const double begin = ThreadCpuSeconds();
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
  const double seconds = ThreadCpuSeconds() - begin;
  const double orders = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["trades/s"] = benchmark::Counter(static_cast<double>(trades),
                                                  benchmark::Counter::kIsRate);
  state.counters["resting"] = static_cast<double>(bids + asks);
  const double rate = seconds > 0 ? orders / seconds : 0;
  if (baseline) g_baseline_rate = rate;
  if (g_baseline_rate > 0) state.counters["x_baseline"] = rate / g_baseline_rate;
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
  RunStream(state, false, place);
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

// The baseline runs first so the engine's line can be compared with it.
BENCHMARK(BM_SortedVectors);
BENCHMARK(BM_Engine);
BENCHMARK(BM_RandID);
BENCHMARK(BM_RandBytes12);

}  // namespace
}  // namespace zelk::market

BENCHMARK_MAIN();
