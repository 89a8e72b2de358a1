// Proof-of-work hashing speed per core: the naive OpenSSL double SHA-256 of the whole header,
// a plain OpenSSL midstate loop (the baseline), and the miner's midstate path in plain C++ and
// with the SHA extensions. "x_baseline" is a path's rate over the baseline's, same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "base/hash.h"
#include "base/header_hasher.h"

namespace zelk::base {
namespace {

// The same clock as the hashes/s counter, so the ratio ignores time spent descheduled.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double g_baseline_rate = 0;  // hashes per second of BM_MidstateOpenSsl

std::array<uint8_t, kHeaderSize> Header() {
  std::array<uint8_t, kHeaderSize> h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 131 + 7);
  return h;
}

void PutNonce(uint8_t* out, uint64_t nonce) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
}

// Runs `hashes_per_iteration` hashes per loop turn and reports the rate and the ratio.
template <class Fn>
void Measure(benchmark::State& state, bool baseline, uint64_t hashes_per_iteration, Fn&& fn) {
  uint64_t nonce = 0;
  const double begin = ThreadCpuSeconds();
  for (auto _ : state) {
    fn(nonce);
    nonce += hashes_per_iteration;
  }
  const double seconds = ThreadCpuSeconds() - begin;
  double hashes = static_cast<double>(nonce);
  state.counters["hashes/s"] = benchmark::Counter(hashes, benchmark::Counter::kIsRate);
  double rate = seconds > 0 ? hashes / seconds : 0;
  if (baseline) g_baseline_rate = rate;
  if (g_baseline_rate > 0) state.counters["x_baseline"] = rate / g_baseline_rate;
}

void BM_NaiveOpenSsl(benchmark::State& state) {
  auto header = Header();
  Measure(state, false, 1, [&](uint64_t nonce) {
    PutNonce(header.data() + kHeaderNonceOffset, nonce);
    benchmark::DoNotOptimize(DoubleSha256(ByteView(header)));
  });
}

// What a miner without a hand-written loop would do: keep the context after the first 64 bytes
// and copy it for each nonce.
void BM_MidstateOpenSsl(benchmark::State& state) {
  auto header = Header();
  EVP_MD_CTX* mid = EVP_MD_CTX_new();
  EVP_MD_CTX* work = EVP_MD_CTX_new();
  if (!mid || !work || EVP_DigestInit_ex(mid, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(mid, header.data(), 64) != 1 || EVP_MD_CTX_copy_ex(work, mid) != 1) {
    state.SkipWithError("openssl setup failed");
    EVP_MD_CTX_free(work);
    EVP_MD_CTX_free(mid);
    return;
  }
  Measure(state, true, 1, [&](uint64_t nonce) {
    uint8_t tail[32], first[32];
    std::copy_n(header.data() + 64, 24, tail);
    PutNonce(tail + 24, nonce);
    unsigned len = 0;
    if (EVP_MD_CTX_copy_ex(work, mid) != 1 || EVP_DigestUpdate(work, tail, 32) != 1 ||
        EVP_DigestFinal_ex(work, first, &len) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(Sha256(ByteView(first, 32)));
  });
  EVP_MD_CTX_free(work);
  EVP_MD_CTX_free(mid);
}

bool Unavailable(benchmark::State& state, Sha256Impl impl) {
  if (impl == Sha256Impl::kShaNi && !Sha256HasShaNi()) {
    state.SkipWithError("CPU has no SHA extensions");
    return true;
  }
  return false;
}

void BM_Hash(benchmark::State& state, Sha256Impl impl) {
  if (Unavailable(state, impl)) return;
  HeaderHasher hasher(Header(), impl);
  Measure(state, false, 1, [&](uint64_t nonce) { benchmark::DoNotOptimize(hasher.Hash(nonce)); });
}

// The miner's loop: batches of nonces against a target no hash meets.
void BM_Search(benchmark::State& state, Sha256Impl impl) {
  if (Unavailable(state, impl)) return;
  HeaderHasher hasher(Header(), impl);
  const Hash32 target{};
  constexpr uint64_t kBatch = 4096;
  Measure(state, false, kBatch, [&](uint64_t nonce) {
    benchmark::DoNotOptimize(hasher.Search(nonce, kBatch, 1, target));
  });
}

// The baseline runs first so every later line can be compared with it.
BENCHMARK(BM_MidstateOpenSsl);
BENCHMARK(BM_NaiveOpenSsl);
BENCHMARK_CAPTURE(BM_Hash, Portable, Sha256Impl::kPortable);
BENCHMARK_CAPTURE(BM_Hash, ShaNi, Sha256Impl::kShaNi);
BENCHMARK_CAPTURE(BM_Search, Portable, Sha256Impl::kPortable);
BENCHMARK_CAPTURE(BM_Search, ShaNi, Sha256Impl::kShaNi);

}  // namespace
}  // namespace zelk::base

BENCHMARK_MAIN();
