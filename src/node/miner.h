// The node's built-in CPU miner: a loop thread builds a candidate on the tip, worker threads
// search its nonces while a watcher abandons it when the tip moves or the miner stops, and a
// solved block goes to the chain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/block.h"
#include "core/blockchain.h"
#include "core/mempool.h"

namespace zelk::node {

// A one-shot signal: raised once and never lowered. Signals made with the same waker can be
// waited on together.
class Signal {
 public:
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
  };

  Signal() : waker_(std::make_shared<Waker>()) {}
  explicit Signal(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  const std::shared_ptr<Waker>& waker() const { return waker_; }
  void Raise();
  // Never waits.
  bool Raised() const { return raised_.load(std::memory_order_acquire); }

  // Waits until one of the signals, which share one waker, is raised or the deadline passes;
  // true when one was raised.
  static bool WaitAny(std::initializer_list<const Signal*> signals,
                      std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> raised_{false};
};

// Nonces per step of the hash counter; the one worker whose nonces include a multiple of it
// also checks there whether the search is over.
inline constexpr uint64_t kHashCountStep = 65'536;

// The nonces of worker `index` of `workers` within the step that starts at `step_base` (a
// multiple of kHashCountStep): first, first + workers, ..., count of them.
struct WorkerStep {
  uint64_t first = 0;
  uint64_t count = 0;
  bool owns_base = false;  // step_base itself is this worker's
};
WorkerStep StepOf(uint64_t step_base, uint64_t index, uint64_t workers);

// The search of one candidate's nonce space by a number of worker threads: worker i tries
// i, i + W, i + 2W, ... on its own copy of the header. The first worker to meet the target
// records the solved block and stops the others.
class NonceSearch {
 public:
  // `hashes` must outlive the search; it grows by kHashCountStep at each multiple of it.
  NonceSearch(core::Block candidate, int workers, std::atomic<uint64_t>& hashes);
  ~NonceSearch();
  NonceSearch(const NonceSearch&) = delete;
  NonceSearch& operator=(const NonceSearch&) = delete;

  // Starts the workers. When a thread cannot be started, the ones already running are
  // stopped and joined and the error returned.
  base::Status Start();
  // Sets the found flag and raises the abort that every worker checks as it goes.
  void StopAll();
  // Waits until every worker has ended; the solved block, or none when abandoned.
  std::optional<core::Block> Wait();

 private:
  void work(uint64_t index);
  void join();

  core::Block candidate_;
  uint64_t workers_;
  std::atomic<uint64_t>& hashes_;
  base::Hash32 target_{};
  std::atomic<bool> found_{false};
  std::atomic<bool> abort_{false};
  std::once_flag result_once_;
  std::optional<core::Block> result_;
  std::vector<std::thread> threads_;
};

// Paces the miner's loop after a candidate that came to nothing (the chain refused the block, a
// thread was refused), so a lasting fault such as an unwritable block log neither spins nor
// floods the log: the wait doubles from kFirstWait up to kMaxWait, and a reason that was
// logged less than kRepeatLogInterval ago is only counted.
class RetryPacer {
 public:
  static constexpr std::chrono::milliseconds kFirstWait{500};
  static constexpr std::chrono::milliseconds kMaxWait{10'000};
  static constexpr std::chrono::seconds kRepeatLogInterval{60};

  struct Step {
    std::chrono::milliseconds wait{0};
    bool log = false;
    uint64_t repeats = 0;  // times this reason came but was not logged since its last line
  };

  Step Failed(std::string_view reason, std::chrono::steady_clock::time_point now);
  // A block was taken: the next failure waits kFirstWait again.
  void Succeeded() { next_wait_ = kFirstWait; }

 private:
  std::chrono::milliseconds next_wait_ = kFirstWait;
  std::string last_reason_;
  std::optional<std::chrono::steady_clock::time_point> last_logged_;
  uint64_t repeats_ = 0;
};

class Miner {
 public:
  // Builds an idle miner paying `address`; fewer than one worker counts as one.
  Miner(core::Blockchain& chain, core::Mempool& mempool, std::string address, int workers);
  // Stops the miner, so no thread outlives it.
  ~Miner();
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  // Starts the loop thread unless it runs already; fails only when the thread is refused.
  base::Status Start();
  // Stops the loop and returns once it, the workers and the watcher have ended. Does nothing
  // when the miner is idle.
  void Stop();
  // Hashes tried over every candidate and run of this miner, in steps of kHashCountStep.
  uint64_t HashesTried() const { return hashes_.load(std::memory_order_relaxed); }

 private:
  friend struct MinerTestPeer;
  struct Run;

  core::Block buildCandidate() const;
  // The solved block, none when abandoned (tip moved, stop raised), or the error of a thread
  // that could not be started.
  base::Result<std::optional<core::Block>> mineCandidate(const core::Block& candidate,
                                                         const Signal& stop);
  void loop(const Signal& stop);

  core::Blockchain& chain_;
  core::Mempool& mempool_;
  const std::string address_;
  const int workers_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> hashes_{0};
  std::mutex lifecycle_mu_;  // serialises Start and Stop
  std::unique_ptr<Run> run_;
};

std::unique_ptr<Miner> NewMiner(core::Blockchain& chain, core::Mempool& mempool,
                                std::string address, int workers);

// Hands a block this node mined to the chain. Once it is the tip, the mempool drops its
// transactions and those it made stale; a block stored on a side branch leaves the mempool
// as it was, since its transactions are not on the best chain.
base::Result<core::AddOutcome> AcceptMinedBlock(core::Blockchain& chain, core::Mempool& mempool,
                                                core::Block block);

}  // namespace zelk::node
