// P-256 signature checks and Base58 address codec.
//
// Verification is compared in one run against two references: the naive way (import the
// compressed key into a fresh EVP_PKEY and context for every signature) and an
// `openssl speed`-style baseline (key and context built once, only EVP_PKEY_verify timed).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/hex.h"
#include "bench_util.h"
#include "wallet/base58.h"
#include "wallet/keys.h"

namespace {

using namespace zelk;

struct Fixture {
  base::Bytes pub;
  base::Hash32 digest;
  base::Bytes sig;  // 64-byte r || s
  base::Bytes der;  // the same signature in DER
  std::string address;

  Fixture() {
    auto w = *wallet::FromPrivateKeyHex(
        "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    pub = w.PublicKey();
    digest = base::DoubleSha256(std::string_view("a transaction"));
    sig = *w.Sign(digest);
    address = w.Address();
    der = ToDer(sig);
  }

  static base::Bytes ToDer(const base::Bytes& sig) {
    base::Bytes out{0x30, 0};
    for (int half = 0; half < 2; ++half) {
      size_t i = half * 32, end = i + 32;
      while (i < end - 1 && sig[i] == 0) ++i;
      base::Bytes v(sig.begin() + i, sig.begin() + end);
      if (v[0] & 0x80) v.insert(v.begin(), 0);
      out.push_back(0x02);
      out.push_back(static_cast<uint8_t>(v.size()));
      out.insert(out.end(), v.begin(), v.end());
    }
    out[1] = static_cast<uint8_t>(out.size() - 2);
    return out;
  }
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

EVP_PKEY* ImportPublicKey(const base::Bytes& pub) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()),
                                        pub.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void BM_VerifyWallet(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    bool ok = wallet::Verify(f.pub, f.digest, f.sig);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyWallet);
BENCHMARK(BM_VerifyWallet)->Threads(4)->UseRealTime();

// 1024 signers in turn: every key misses the per-thread cache of decompressed points.
void BM_VerifyWalletManyKeys(benchmark::State& state) {
  struct Signed {
    base::Bytes pub, sig;
  };
  static const std::vector<Signed> keys = [] {
    std::vector<Signed> out;
    for (int d = 1; d <= 1024; ++d) {
      auto w = *wallet::FromPrivateKeyHex(base::HexEncode(base::Sha256(std::to_string(d))));
      out.push_back({w.PublicKey(), *w.Sign(F().digest)});
    }
    return out;
  }();
  size_t i = 0;
  for (auto _ : state) {
    const Signed& k = keys[i++ % keys.size()];
    bool ok = wallet::Verify(k.pub, F().digest, k.sig);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyWalletManyKeys);

void BM_VerifyNaiveRebuild(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    EVP_PKEY* key = ImportPublicKey(f.pub);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, f.der.data(), f.der.size(), f.digest.data(), 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyNaiveRebuild);

void BM_VerifyOpenSslBaseline(benchmark::State& state) {
  const Fixture& f = F();
  EVP_PKEY* key = ImportPublicKey(f.pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1) state.SkipWithError("no context");
  for (auto _ : state) {
    bool ok = EVP_PKEY_verify(ctx, f.der.data(), f.der.size(), f.digest.data(), 32) == 1;
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyOpenSslBaseline);

void BM_Base58EncodeAddress(benchmark::State& state) {
  base::Bytes raw = *wallet::Base58Decode(F().address);
  for (auto _ : state) benchmark::DoNotOptimize(wallet::Base58Encode(raw));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Base58EncodeAddress);

void BM_Base58DecodeAddress(benchmark::State& state) {
  const std::string& address = F().address;
  for (auto _ : state) benchmark::DoNotOptimize(wallet::Base58Decode(address));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Base58DecodeAddress);

// Conversion cost grows subquadratically with the text (GMP), so long junk stays cheap.
void BM_Base58DecodeLong(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'z');
  for (auto _ : state) benchmark::DoNotOptimize(wallet::Base58Decode(text));
}
BENCHMARK(BM_Base58DecodeLong)->RangeMultiplier(10)->Range(1000, 1000000);

void BM_ValidateAddress(benchmark::State& state) {
  const std::string& address = F().address;
  for (auto _ : state) benchmark::DoNotOptimize(wallet::ValidateAddress(address));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateAddress);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zelk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("BM_VerifyWallet", "BM_VerifyOpenSslBaseline");
  reporter.PrintRatio("BM_VerifyNaiveRebuild", "BM_VerifyOpenSslBaseline");
  reporter.PrintRatio("BM_VerifyWalletManyKeys", "BM_VerifyOpenSslBaseline");
  reporter.PrintRatio("BM_VerifyWallet", "BM_VerifyNaiveRebuild");
  reporter.PrintRatio("BM_VerifyWalletManyKeys", "BM_VerifyNaiveRebuild");
  reporter.PrintRatio("BM_VerifyWallet/real_time/threads:4", "BM_VerifyWallet");
  benchmark::Shutdown();
  return 0;
}
