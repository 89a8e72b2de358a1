// Reading a full pool's "/mempool" reply (50,000 transactions) for one sender's nonces, as
// "send" does before it signs: the reply fed piece by piece (16 KiB, as the transfer hands it
// over) through the list reader with each transaction decoded on its own, beside a parse of
// the whole reply held in memory in the same run. The counter "held_bytes" is the most the
// reader keeps at once (the longest element), against the reply's size for the whole parse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_in.h"
#include "bench_chain.h"
#include "core/mempool.h"
#include "core/transaction.h"
#include "rpcclient/json_list.h"

namespace {

using namespace zelk;

constexpr size_t kPiece = 16 << 10;

const std::string& Reply() {
  static const std::string reply = [] {
    std::string list;
    for (size_t i = 0; i < core::kMempoolMaxTransactions; ++i) {
      list += (list.empty() ? "" : ",") + core::ToJson(bench::FillerTransfer(i, 'W', 10'000 + i));
    }
    return "{\"size\":" + std::to_string(core::kMempoolMaxTransactions) + ",\"transactions\":[" + list + "]}\n";
  }();
  return reply;
}

const std::string kSender = "W" + std::string(33, 'c');

void BM_StreamedNonces(benchmark::State& state) {
  const std::string& reply = Reply();
  size_t held = 0;
  for (auto _ : state) {
    size_t found = 0;
    rpcclient::JsonListReader reader("transactions", size_t{16} << 20, [&](std::string_view text) -> base::Status {
      held = std::max(held, text.size());
      std::string from;
      uint64_t nonce = 0;
      auto st = base::DecodeJson(text, [&](base::JsonIn& in) {
        return base::ReadJsonObject(in, "", "core.Transaction", {"from", "nonce"}, [&](int f) {
          return f == 0 ? base::ReadJsonString(in, "from", from) : base::ReadJsonUint64(in, "nonce", nonce);
        });
      });
      if (st && from == kSender) ++found;
      return st;
    });
    for (size_t at = 0; at < reply.size(); at += kPiece) {
      if (!reader.Feed(std::string_view(reply).substr(at, kPiece))) state.SkipWithError("feed failed");
    }
    if (!reader.Finish()) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_StreamedNonces)->Unit(benchmark::kMillisecond);

void BM_WholeReplyParsed(benchmark::State& state) {
  const std::string& reply = Reply();
  for (auto _ : state) {
    size_t found = 0;
    nlohmann::json v = nlohmann::json::parse(reply);
    for (const auto& tx : v["transactions"]) found += tx["from"] == kSender;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["held_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_WholeReplyParsed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
