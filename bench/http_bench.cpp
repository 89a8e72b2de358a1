// Requests per second over loopback keep-alive connections, N client threads each on its own
// connection: a bare cpp-httplib server answering a constant (the baseline) against the httpx
// server answering a JSON route built per request like the RPC's "/status". "x_baseline" is
// the httpx rate over the baseline's with the same number of clients, same run.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_writer.h"
#include "http_load.h"
#include "httpx/json_reply.h"
#include "httpx/listener.h"
#include "httpx/router.h"
#include "httpx/server.h"

namespace zelk::httpx {
namespace {

using bench::Load;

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

void BM_BareHttplib(benchmark::State& state) {
  base::JsonWriter status;
  WriteStatus(status);
  bench::LoadBareHttplib(state, status.str() + "\n");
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
