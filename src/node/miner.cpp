/*
 * Runs the built-in miner. Miner::Start spawns one loop thread per run. Each turn of the loop
 * builds a candidate on the tip and hands it to mineCandidate, which starts a NonceSearch of
 * worker threads and a watcher thread. The watcher stops the search when the run's stop signal is
 * raised or the tip moves away from the candidate's parent. A solved block goes to
 * AcceptMinedBlock, and failures are paced by RetryPacer. Signals made with one waker share its
 * mutex and condition variable, so the watcher can sleep on the stop and done signals at once. The
 * hashes_ counter is shared by every search and run of the miner.
 */
#include "node/miner.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/bigint.h"
#include "base/clock.h"
#include "base/header_hasher.h"
#include "base/logger.h"
#include "core/pow.h"
#include "node/candidate.h"

namespace zelk::node {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogPrefix = "[miner] ";
constexpr milliseconds kTipPoll{200};
// Nonces a worker hashes between two looks at the abort flag.
constexpr uint64_t kAbortCheckNonces = 4096;
// Base of the top step of the nonce space: 65536 is a power of two, so UINT64_MAX - 65535 is a
// multiple of it, and this step ends exactly at UINT64_MAX.
constexpr uint64_t kLastStepBase = UINT64_MAX - (kHashCountStep - 1);

}  // namespace

// The flag is set under the waker's mutex, so a WaitAny that has just seen every signal lowered
// and is about to sleep cannot miss the notify that follows.
void Signal::Raise() {
  {
    std::lock_guard<std::mutex> guard(waker_->mu);
    raised_.store(true, std::memory_order_release);
  }
  waker_->cv.notify_all();
}

bool Signal::WaitAny(std::initializer_list<const Signal*> signals,
                     steady_clock::time_point deadline) {
  // An empty list returns false at once instead of sleeping until the deadline.
  if (signals.size() == 0) return false;
  // Sleeps on the first signal's waker. A signal made with another waker notifies a different
  // condition variable, so its Raise is only seen at the deadline.
  Waker& waker = *(*signals.begin())->waker_;
  auto any = [&] {
    return std::any_of(signals.begin(), signals.end(), [](const Signal* s) { return s->Raised(); });
  };
  std::unique_lock<std::mutex> lock(waker.mu);
  return waker.cv.wait_until(lock, deadline, any);
}

// Nonce n belongs to worker n % workers. Example: with 3 workers and step_base 65536, the owner is
// 65536 % 3 = 1. Worker 1 gets offset 0 and 65535 / 3 + 1 = 21846 nonces. Worker 0 gets offset 2,
// first 65538 and 65533 / 3 + 1 = 21845 nonces. Worker 2 gets offset 1 and 21845 nonces. Together
// that is 65536.
WorkerStep StepOf(uint64_t step_base, uint64_t index, uint64_t workers) {
  WorkerStep step;
  const uint64_t owner = step_base % workers;
  step.owns_base = owner == index;
  // Distance from step_base to this worker's first nonce at or after it.
  const uint64_t offset = index >= owner ? index - owner : workers - (owner - index);
  // With more workers than nonces in a step, a worker may have none here; its count stays 0 and it
  // skips the step.
  if (offset < kHashCountStep) {
    step.first = step_base + offset;
    step.count = (kHashCountStep - 1 - offset) / workers + 1;
  }
  return step;
}

NonceSearch::NonceSearch(core::Block candidate, int workers, std::atomic<uint64_t>& hashes)
    : candidate_(std::move(candidate)),
      workers_(static_cast<uint64_t>(std::max(workers, 1))),
      hashes_(hashes) {
  // The target is computed once per candidate; the worker threads only read it.
  mpz_class target = core::TargetFromBits(candidate_.header.bits);
  if (std::optional<base::Hash32> t = base::BigToHash32(target)) {
    target_ = *t;
  } else if (sgn(target) > 0) {
    // All 0xff lets the fast check in the hasher pass every hash. The chain's own HashMeetsTarget
    // check in work still decides.
    target_.fill(0xff);  // above every hash
  }
  // A negative target stays zero here; the chain's own check below refuses any hit.
}

// The workers capture this, so they are stopped and joined before any member is destroyed.
NonceSearch::~NonceSearch() {
  StopAll();
  join();
}

base::Status NonceSearch::Start() {
  threads_.reserve(workers_);
  for (uint64_t i = 0; i < workers_; ++i) {
    try {
      threads_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error& e) {
      // Workers already running are stopped and joined before the error returns, so none outlives
      // the failed start.
      StopAll();
      join();
      return base::Fail(fmt::format("node: start miner worker: {}", e.what()));
    }
  }
  return {};
}

void NonceSearch::StopAll() {
  // found_ is read once per step by that step's owner; abort_ is read after every chunk of up to
  // kAbortCheckNonces nonces.
  found_.store(true, std::memory_order_relaxed);
  abort_.store(true, std::memory_order_release);
}

void NonceSearch::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Clearing lets join run again (Wait, then the destructor) with nothing left to join.
  threads_.clear();
}

std::optional<core::Block> NonceSearch::Wait() {
  // The join orders the write to result_ by the winning worker before this read.
  join();
  return result_;
}

void NonceSearch::work(uint64_t index) {
  // Each worker serialises its own header and hasher, so no hashing state is shared between
  // threads.
  const auto header = candidate_.header.serialize();
  const base::HeaderHasher hasher(header);
  for (uint64_t base = 0;; base += kHashCountStep) {
    const WorkerStep step = StepOf(base, index, workers_);
    if (step.owns_base) {
      // The shared flag and counter are touched once per step, by one worker only.
      if (found_.load(std::memory_order_relaxed)) return;
      // The counter grows by a whole step before that step is hashed, so an aborted step is still
      // counted in full.
      hashes_.fetch_add(kHashCountStep, std::memory_order_relaxed);
    }
    for (uint64_t done = 0; done < step.count;) {
      const uint64_t n = std::min(kAbortCheckNonces, step.count - done);
      // This worker's nonces are spaced by the worker count, so its done-th nonce in the step lies
      // done * workers past first.
      const uint64_t start = step.first + done * workers_;
      const std::optional<base::NonceHit> hit = hasher.Search(start, n, workers_, target_);
      // The chain's rule is checked again because target_ may be all 0xff or left zero.
      if (hit && core::HashMeetsTarget(base::ByteView(hit->hash), candidate_.header.bits)) {
        // When two workers hit at once, only the first records its block; the other still stops
        // everyone and returns.
        std::call_once(result_once_, [&] {
          core::Block solved = candidate_;
          solved.header.nonce = hit->nonce;
          result_ = std::move(solved);
        });
        StopAll();
        return;
      }
      if (abort_.load(std::memory_order_acquire)) return;
      done += n;
    }
    // Without this stop, base would wrap to 0 and the same nonces would be searched again.
    if (base == kLastStepBase) return;  // the whole nonce space is tried
  }
}

// Waits grow 500, 1000, 2000, 4000, 8000, then 10000 ms from then on. The current wait is
// returned, and the doubled one is kept for the next failure.
RetryPacer::Step RetryPacer::Failed(std::string_view reason, steady_clock::time_point now) {
  Step step;
  step.wait = next_wait_;
  next_wait_ = std::min(next_wait_ * 2, kMaxWait);
  const bool same = reason == last_reason_;
  // last_logged_ is empty before the first failure, so the first failure is always logged.
  if (same && last_logged_ && now - *last_logged_ < kRepeatLogInterval) {
    ++repeats_;
    return step;
  }
  step.log = true;
  // A changed reason drops the unlogged count of the previous one.
  step.repeats = same ? repeats_ : 0;
  last_reason_ = reason;
  last_logged_ = now;
  repeats_ = 0;
  return step;
}

// One run of the loop thread, from a Start to its Stop.
struct Miner::Run {
  // A Signal is one-shot, so each run gets a fresh stop inside its own Run. Being on the heap, its
  // address stays fixed for the loop thread that holds it.
  Signal stop;
  std::thread thread;
};

Miner::Miner(core::Blockchain& chain, core::Mempool& mempool, std::string address, int workers)
    : chain_(chain), mempool_(mempool), address_(std::move(address)), workers_(std::max(workers, 1)) {}

Miner::~Miner() { Stop(); }

std::unique_ptr<Miner> NewMiner(core::Blockchain& chain, core::Mempool& mempool,
                                std::string address, int workers) {
  return std::make_unique<Miner>(chain, mempool, std::move(address), workers);
}

base::Status Miner::Start() {
  std::lock_guard<std::mutex> guard(lifecycle_mu_);
  if (running_.load()) return {};
  auto run = std::make_unique<Run>();
  try {
    run->thread = std::thread([this, stop = &run->stop] { loop(*stop); });
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("node: start miner: {}", e.what()));
  }
  run_ = std::move(run);
  running_.store(true);
  return {};
}

void Miner::Stop() {
  std::lock_guard<std::mutex> guard(lifecycle_mu_);
  if (!running_.load()) return;
  running_.store(false);
  // The raise ends the loop's next check and, through the watcher, the current search, so the join
  // below returns.
  run_->stop.Raise();
  run_->thread.join();
  run_.reset();
}

core::Block Miner::buildCandidate() const {
  return BuildCandidate(chain_, mempool_, address_, base::NowSeconds());
}

base::Result<std::optional<core::Block>> Miner::mineCandidate(const core::Block& candidate,
                                                              const Signal& stop) {
  NonceSearch search(candidate, workers_, hashes_);
  // done uses stop's waker, so the watcher can wait on both signals together.
  Signal done(stop.waker());
  const std::string& parent = candidate.header.prev_hash;
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      auto tick = steady_clock::now() + kTipPoll;
      for (;;) {
        // Returns at each 200 ms tick or on either signal. A raised done means the search has
        // already ended, so only stop needs forwarding.
        if (Signal::WaitAny({&stop, &done}, tick)) {
          if (stop.Raised()) search.StopAll();
          return;
        }
        tick += kTipPoll;
        // The candidate's parent is no longer the tip, so the search is abandoned and Wait yields
        // none.
        if (chain_.Tip()->Hash() != parent) {
          search.StopAll();
          return;
        }
      }
    });
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("node: start miner watcher: {}", e.what()));
  }
  base::Status started = search.Start();
  // Wait, the raise and the join run even when Start failed, so the watcher is always joined
  // before the search it references is destroyed.
  std::optional<core::Block> solved = search.Wait();
  done.Raise();
  watcher.join();
  if (!started) return base::Fail(started.error());
  return solved;
}

void Miner::loop(const Signal& stop) {
  RetryPacer pacer;
  // Waits on the stop signal rather than sleeping, so Stop is never held up by a long pause.
  auto pause = [&](std::string_view reason, std::string line) {
    const RetryPacer::Step step = pacer.Failed(reason, steady_clock::now());
    if (step.log) {
      if (step.repeats > 0) line += fmt::format(" ({} more times since last logged)", step.repeats);
      base::LogLine(kLogPrefix, line);
    }
    Signal::WaitAny({&stop}, steady_clock::now() + step.wait);
  };
  while (!stop.Raised()) {
    core::Block candidate = buildCandidate();
    base::Result<std::optional<core::Block>> mined = mineCandidate(candidate, stop);
    if (!mined) {
      pause(mined.error().message(), mined.error().message());
      continue;
    }
    // An abandoned candidate is rebuilt at once, with no pause and no change to the pacer.
    if (!*mined) continue;
    const uint64_t height = (*mined)->header.height;
    const std::string hash = (*mined)->Hash();
    base::Result<core::AddOutcome> added =
        AcceptMinedBlock(chain_, mempool_, std::move(**mined));
    if (!added) {
      // Control characters are escaped so the chain's message cannot break the log line.
      const std::string reason = base::EscapeControls(added.error().message());
      pause(reason, fmt::format("mined block {} at height {} refused: {}", hash, height, reason));
      continue;
    }
    pacer.Succeeded();
  }
}

// The block is wrapped in a shared pointer once, and that same pointer is given to AddBlock and
// used for pruning.
base::Result<core::AddOutcome> AcceptMinedBlock(core::Blockchain& chain, core::Mempool& mempool,
                                                core::Block block) {
  auto shared = std::make_shared<const core::Block>(std::move(block));
  base::Result<core::AddOutcome> added = chain.AddBlock(shared);
  // Pruning reads the chain, so it runs here, after AddBlock has released the chain.
  if (added && added->became_tip) mempool.Prune(*shared, chain);
  return added;
}

}  // namespace zelk::node
