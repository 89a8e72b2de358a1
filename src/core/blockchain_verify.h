// Signature checks spread over the machine's threads: they need no ledger, so the chain runs
// them before its lock or ahead of a replay, and then applies with the checks known.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/transaction.h"

namespace zelk::core {

// Below this many items the work stays on the calling thread: starting threads would cost
// more than it saves.
inline constexpr size_t kParallelMin = 32;

// Runs work(i) for every i below n, on the threads of the machine when n is at least
// kParallelMin. The calling thread takes part too and finishes alone if no thread can be
// started.
template <class F>
void parallelFor(size_t n, F&& work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::thread> helpers;
  unsigned want = n < kParallelMin ? 1 : std::min(std::thread::hardware_concurrency(), 16u);
  for (unsigned i = 1; i < want && i < n; ++i) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& t : helpers) t.join();
}

// True when every transaction passes Transaction::Verify.
inline bool allVerify(std::span<const Transaction> txs) {
  for (const Transaction& tx : txs) {
    if (!tx.Verify()) return false;
  }
  return true;
}

}  // namespace zelk::core
