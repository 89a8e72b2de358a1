// Decoding speed of the inputs a node reads most, beside nlohmann's own tree parse of the same
// bytes in the same run: a full 5,000-transaction block, a 1 MiB contract body and a keystore.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench_chain.h"
#include "core/block.h"
#include "wallet/keystore.h"
#include "zelkscript/spec.h"

namespace {

using namespace zelk;

// Builds one block with fixed 64-character hashes and 5,000 filler transfers, then serializes it
// with core::ToJson, so both block benchmarks decode the same bytes.
std::string BlockText() {
  core::Block b;
  b.header.prev_hash = std::string(64, 'a');
  b.header.merkle_root = std::string(64, 'b');
  b.header.timestamp = 1'700'000'000;
  b.header.height = 12345;
  b.header.bits = 0x1d00ffff;
  for (uint64_t i = 0; i < 5000; ++i) b.transactions.push_back(bench::FillerTransfer(i, 'Z', 1'000 + i));
  return core::ToJson(b);
}

std::string SpecBody() {
  std::string s = R"({"schema":"zelkscript/v1","name":"Payroll","description":"d","author":"a",)"
                  R"("network":"earth","params":[)";
  // The size is checked before each parameter is appended, so the list stops just short of 1 MiB
  // minus 4 KiB, and the closing text is added after it.
  for (int i = 0; s.size() < (1u << 20) - 4096; ++i) {
    if (i) s += ',';
    s += R"({"key":"p)" + std::to_string(i) +
         R"(","label":"Payee \u00e9)" + std::to_string(i) +
         R"(","type":"address","value":"ZxqP4mW9d8s7f6g5h4j3k2l1m0nBvCxZa","required":true})";
  }
  s += R"(],"clauses":[],"createdAt":1700000000})";
  return s;
}

// Every field has a fixed length, so the keystore text is the same size on every run.
std::string KeystoreText() {
  wallet::keyFile f;
  f.version = 1;
  f.address = "ZxqP4mW9d8s7f6g5h4j3k2l1m0nBvCxZa";
  f.public_key = "02" + std::string(64, 'e');
  f.crypto = wallet::cryptoBlob{"pbkdf2-sha256", 600000, std::string(32, 'f'), "aes-256-gcm",
                                std::string(24, '0'), std::string(160, '1')};
  return wallet::encodeKeyFile(f);
}

template <class F>
void Decode(benchmark::State& state, const std::string& text, F f) {
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Function-local statics build each text once, on first use, outside the timed loop, and every
// benchmark of that input shares it.
const std::string& Block() {
  static const std::string t = BlockText();
  return t;
}
const std::string& Spec() {
  static const std::string t = SpecBody();
  return t;
}
const std::string& Keystore() {
  static const std::string t = KeystoreText();
  return t;
}

auto Tree = [](const std::string& t) { return nlohmann::json::parse(t); };

void BM_Block5000_Ours(benchmark::State& s) {
  // Our parsers' results are reduced to whether decoding succeeded. The nlohmann version returns
  // the whole tree.
  Decode(s, Block(), [](const std::string& t) { return core::ParseBlock(t).has_value(); });
}
void BM_Block5000_NlohmannTree(benchmark::State& s) { Decode(s, Block(), Tree); }
void BM_SpecBody1MiB_Ours(benchmark::State& s) {
  Decode(s, Spec(), [](const std::string& t) { return zelkscript::SpecFromJson(t).has_value(); });
}
void BM_SpecBody1MiB_NlohmannTree(benchmark::State& s) { Decode(s, Spec(), Tree); }
void BM_Keystore_Ours(benchmark::State& s) {
  Decode(s, Keystore(), [](const std::string& t) { return wallet::parseKeyFile(t).has_value(); });
}
void BM_Keystore_NlohmannTree(benchmark::State& s) { Decode(s, Keystore(), Tree); }

BENCHMARK(BM_Block5000_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Block5000_NlohmannTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecBody1MiB_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecBody1MiB_NlohmannTree)->Unit(benchmark::kMillisecond);
// The keystore is small, so it is timed in microseconds rather than milliseconds.
BENCHMARK(BM_Keystore_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Keystore_NlohmannTree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
