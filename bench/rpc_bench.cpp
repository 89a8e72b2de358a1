// "/status" of a real node's RPC under load: N client threads, each on its own loopback
// keep-alive connection, against a bare cpp-httplib server answering a constant status body
// (the baseline) in the same run. Every request must get a 200 reply or the run fails.
// "x_baseline" is the node's rate over the baseline's with the same number of clients.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "http_load.h"
#include "node/node.h"

namespace zelk::node {
namespace {

using bench::Load;

void BM_BareHttplibConstant(benchmark::State& state) {
  // A status body of the node's shape, fixed.
  const std::string body =
      "{\"coin\":\"ZelkMint\",\"ticker\":\"ZELK\",\"height\":0,\"tip_hash\":"
      "\"ab515e2f718a73590910e235fb4c57c9d97d81fb4ce43a13f63b44816757172d\",\"difficulty_bits\":"
      "520159231,\"peers\":0,\"mempool_size\":0,\"next_block_reward\":5000000000,\"mining\":false,"
      "\"hashes\":0}\n";
  bench::LoadBareHttplib(state, body);
}

void BM_NodeStatus(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-rpc-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    auto n = New(Config{.DataDir = tmpl, .P2PAddr = "127.0.0.1:0", .RPCAddr = "127.0.0.1:0"});
    if (!n || !(*n)->Start()) {
      state.SkipWithError("node did not start");
    } else {
      const std::string& addr = (*n)->RPCBoundAddr();
      Load(state, static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1))), false);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

BENCHMARK(BM_BareHttplibConstant)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeStatus)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::node

BENCHMARK_MAIN();
