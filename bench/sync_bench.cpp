// Initial sync over loopback: a peer server whose chain holds 10,000 blocks, and a new server
// with an empty chain that dials it. Prints how long the new one takes to reach the tip, for
// each of three runs and the best. The blocks are mined once and kept in a folder under the
// system's temporary folder for later runs.
//
//   bench_sync_bench [blocks]   (default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_chain.h"
#include "core/blockchain.h"
#include "core/genesis.h"
#include "core/mempool.h"
#include "p2p/server.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const uint64_t blocks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  auto dir = std::filesystem::temp_directory_path() / ("zelk-sync-bench-" + std::to_string(blocks));
  std::filesystem::create_directories(dir);
  auto opened = core::NewBlockchain(dir.string());
  if (!opened) {
    std::fprintf(stderr, "chain: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& source = *opened;
  if (source->Height() < blocks) {
    std::printf("mining %llu blocks into %s\n", static_cast<unsigned long long>(blocks - source->Height()),
                dir.c_str());
    const std::string miner = bench::KeyOf(0).Address();
    while (source->Height() < blocks) {
      if (auto ok = source->AddBlock(bench::Next(*source->Tip(), miner, {}, source->NextBitsForTip())); !ok) {
        std::fprintf(stderr, "block: %s\n", ok.error().message().c_str());
        return 1;
      }
    }
  }
  auto source_pool = core::NewMempool();
  auto server = p2p::New(*source, *source_pool, "127.0.0.1:0", {}, 0, false);
  if (auto ok = server->Start(); !ok) return 1;

  double best = 0;
  for (int run = 1; run <= 3; ++run) {
    auto chain = core::NewBlockchain("");
    if (!chain) {
      std::fprintf(stderr, "chain: %s\n", chain.error().message().c_str());
      return 1;
    }
    auto pool = core::NewMempool();
    auto t0 = Clock::now();
    auto fresh = p2p::New(**chain, *pool, "127.0.0.1:0", {server->BoundAddr()}, 0, false);
    if (auto ok = fresh->Start(); !ok) return 1;
    while ((*chain)->Height() < blocks) {
      if (Clock::now() - t0 > std::chrono::minutes(10)) {
        std::fprintf(stderr, "no sync within 10 minutes (height %llu)\n",
                     static_cast<unsigned long long>((*chain)->Height()));
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    fresh->Stop();
    best = run == 1 ? secs : std::min(best, secs);
    std::printf("run %d: %llu blocks in %.2f s (%.0f blocks/s)\n", run, static_cast<unsigned long long>(blocks),
                secs, blocks / secs);
  }
  std::printf("best: %.2f s (%.0f blocks/s)\n", best, blocks / best);
  server->Stop();
  return 0;
}
