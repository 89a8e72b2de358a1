/*
 * Runs the "miner" command as a loop of rounds. Each round fetches a candidate block from the
 * node, refuses it unless checkWork passes, and hands it to solve. solve runs a NonceSearch on
 * worker threads while a detached watcher thread polls the node's tip and stops the search once
 * the work is stale. The watcher and solve share a Watch through a shared_ptr, so the watcher can
 * outlive solve's stack frame; done and search are only touched under its mutex. A second detached
 * thread prints the hash rate from a process-wide counter, and runMiner repeats rounds until a
 * thread cannot be started.
 */
#include "cli/miner_cmd.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bigint.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/quote.h"
#include "cli/flags.h"
#include "cli/rpc.h"
#include "cli/signer.h"
#include "cli/version.h"
#include "core/pow.h"
#include "node/miner.h"
#include "node/node.h"
#include "wallet/keys.h"

namespace zelk::cli {
namespace {

using base::Fail;
using nlohmann::json;
using std::chrono::steady_clock;

// Lines appear as they are written, also when standard output is a file or a pipe.
void Out(std::string_view text) {
  // Nothing is written for an empty text, which is what kAbandoned and kRefused rounds carry.
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What the watcher shares with the search it guards. The watcher may still be inside a status
// request when the search ends, so it holds this, never the search's stack.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                  // the workers have ended
  // Cleared together with done under mu, so the watcher can only call StopAll on a search that is
  // still alive.
  node::NonceSearch* search = nullptr;  // valid while !done
};

// Sleeps until the next poll deadline or until done is signalled. At each deadline it asks tip,
// and if the tip height plus one is no longer work_height it stops every worker. Example: work at
// height 101 stays current while tip reports 100; a tip of 101 stops the search.
void WatchStaleWork(const std::shared_ptr<Watch>& watch, const TipSource& tip, uint64_t work_height,
                    std::chrono::milliseconds poll) {
  // The deadline advances by poll from a fixed start, so time spent inside tip() does not push
  // later polls back.
  auto next = steady_clock::now() + poll;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(watch->mu);
      // With the predicate, wait_until returns true as soon as done is set, ending the watcher
      // without another status request; false means the deadline passed.
      if (watch->cv.wait_until(lock, next, [&] { return watch->done; })) return;
    }
    next += poll;
    const std::optional<uint64_t> height = tip();
    // A failed status request, or one showing the same tip, leaves the work running until the next
    // poll.
    if (!height || *height + 1 == work_height) continue;
    std::lock_guard<std::mutex> lock(watch->mu);
    // done is checked again under the lock because solve may have finished during the tip() call,
    // after which search no longer points at a live object.
    if (!watch->done) watch->search->StopAll();
    return;
  }
}

// Runs forever: the hashes counted during each period, per second, in thousands.
[[noreturn]] void ReportHashRate(const std::atomic<uint64_t>& hashes) {
  uint64_t previous = 0;
  auto next = steady_clock::now() + kHashRatePeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += kHashRatePeriod;
    const uint64_t total = hashes.load(std::memory_order_relaxed);
    Out(hashRateLine(total, previous));
    previous = total;
  }
}

}  // namespace

base::Status checkWork(const rpcclient::GetWorkResult& work, std::string_view address) {
  const core::Block& block = work.block;
  if (block.transactions.empty() || block.null_transactions != 0) {
    return Fail("invalid work: the block has no coinbase");
  }
  const core::Transaction& coinbase = block.transactions.front();
  if (!coinbase.IsCoinbase() || coinbase.to != address) {
    return Fail(fmt::format("invalid work: the coinbase does not pay {}", address));
  }
  if (block.header.height != work.height) {
    return Fail(fmt::format("invalid work: header height {} is not the work's height {}", block.header.height,
                            work.height));
  }
  if (block.header.merkle_root != core::MerkleRoot(block.transactions)) {
    return Fail("invalid work: the merkle root does not match the transactions");
  }
  const uint32_t bits = block.header.bits;
  if (work.bits != bits) return Fail(fmt::format("invalid work: bits {:#x} are not the header's {:#x}", work.bits, bits));
  const mpz_class expected = core::TargetFromBits(bits);
  auto target = base::HexDecode(work.target);
  if (sgn(expected) <= 0 || !target || base::BigFromBytes(*target) != expected) {
    return Fail(fmt::format("invalid work: target {} is not the target of bits {:#x}", base::GoQuote(work.target), bits));
  }
  return {};
}

base::Result<uint64_t> statusHeight(const rpcclient::Object& status) {
  // An absent or non-numeric member reads as 0 here, giving height 0.
  const double h = toFloat(rpcclient::Member(status, "height"));
  // 2^64 is the first double past the range; NaN fails both comparisons.
  if (!(h >= 0 && h < 18446744073709551616.0)) {
    return Fail(fmt::format("node status: height out of range: {}", base::FormatFloatG(h)));
  }
  // The cast is defined because h was checked to lie in [0, 2^64); any fraction is truncated.
  return static_cast<uint64_t>(h);
}

TipSource nodeTip(const rpcclient::Client& client) {
  // Captures the client by value, so the lambda owns it and stays usable on the detached watcher
  // after solve returns. A failed request or an out-of-range height becomes nullopt, which the
  // watcher treats as work still current.
  return [client]() -> std::optional<uint64_t> {
    auto status = client.Status();
    if (!status) return std::nullopt;
    auto height = statusHeight(*status);
    if (!height) return std::nullopt;
    return *height;
  };
}

base::Result<std::optional<core::Block>> solve(const rpcclient::GetWorkResult& work, int workers,
                                               std::atomic<uint64_t>& hashes, TipSource tip,
                                               std::chrono::milliseconds poll) {
  // The search lives on this stack; the watcher gets only the shared Watch, whose pointer to the
  // search is cleared before this function returns.
  node::NonceSearch search(work.block, workers, hashes);
  auto watch = std::make_shared<Watch>();
  watch->search = &search;
  try {
    // The watcher starts before the search. If the thread cannot be created, Start has not been
    // called yet and the error is returned at once.
    std::thread([watch, tip = std::move(tip), height = work.height, poll] {
      WatchStaleWork(watch, tip, height, poll);
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("miner: start stale-work watcher: {}", e.what()));
  }
  // Wait is reached even when Start reported an error, so the watcher is told the search is over
  // before that error is returned.
  const base::Status started = search.Start();
  std::optional<core::Block> solved = search.Wait();
  {
    // Setting done and clearing search under mu means the watcher cannot call StopAll after the
    // search object is destroyed; notify_all wakes it so it exits at once instead of at its next
    // poll.
    std::lock_guard<std::mutex> lock(watch->mu);
    watch->done = true;
    watch->search = nullptr;
  }
  watch->cv.notify_all();
  if (!started) return Fail(started.error());
  return solved;
}

base::Result<MineRound> mineOnce(const rpcclient::Client& client, const std::string& address, int workers,
                                 std::atomic<uint64_t>& hashes, std::chrono::milliseconds poll) {
  using Outcome = MineRound::Outcome;
  auto work = client.GetWork(address);
  // A transport failure and a failed check are merged into one Status, so both take the
  // kGetWorkFailed path, after which the caller pauses for kGetWorkRetry.
  base::Status usable = work ? checkWork(*work, address) : base::Status(Fail(work.error()));
  if (!usable) {
    return MineRound{Outcome::kGetWorkFailed,
                     fmt::format("getwork failed: {} (retrying)\n", explainRpcError(usable.error()).message())};
  }
  auto solved = solve(*work, workers, hashes, nodeTip(client), poll);
  if (!solved) return Fail(solved.error());
  // An empty optional means the watcher gave the work up; the caller then fetches new work.
  if (!*solved) return MineRound{Outcome::kAbandoned, ""};
  auto reply = client.SubmitWork(**solved);
  // A refused or failed submission gives an empty line, so nothing is printed and the next round
  // starts at once.
  if (!reply) return MineRound{Outcome::kRefused, ""};
  return MineRound{Outcome::kAccepted,
                   fmt::format("block {} accepted: {}\n", GoValue(rpcclient::Member(*reply, "height")),
                               GoValue(rpcclient::Member(*reply, "hash")))};
}

std::string hashRateLine(uint64_t total, uint64_t previous) {
  const double seconds = std::chrono::duration<double>(kHashRatePeriod).count();
  // Example: with the 5 s period, totals of 1,000,000 and then 1,500,000 give 500,000 / 5 / 1000 =
  // 100.00 kH/s.
  const double rate = static_cast<double>(total - previous) / seconds / 1000;
  return fmt::format("hashrate: {:.2f} kH/s (total {} hashes)\n", rate, total);
}

base::Status runMiner(const std::vector<std::string>& args) {
  FlagSet set("miner");
  ClientFlags client_flags = defineClientFlags(set);
  std::string* address = set.String("address", "", "address to receive mining rewards");
  std::string* walletdir = set.String("walletdir", defaultWalletDir(), "wallet store directory");
  std::string* wallet = set.String("wallet", "", "wallet name to derive the reward address (if --address unset)");
  std::string* keystore =
      set.String("keystore", "", "explicit keystore file to derive address (overrides --wallet)");
  int64_t* cpus = set.Int("cpus", 0, "worker threads (0 = all cores)");
  ParseOrExit(set, args);

  std::string payee = *address;
  // An explicit --address wins. Otherwise resolveAddress tries the keystore or wallet, and a
  // failure leaves payee empty for the check below.
  if (payee.empty()) {
    // Why no wallet could be used is not shown: the message below says what to do.
    if (auto resolved = resolveAddress(*walletdir, *wallet, *keystore)) payee = *resolved;
  }
  if (!wallet::ValidateAddress(payee)) return Fail("a valid --address (or keystore) is required to receive rewards");
  // Only the upper bound is checked here; the rest of the --cpus range is left to MinerWorkers.
  if (*cpus > node::kMaxMinerWorkers) {
    return Fail(fmt::format("--cpus {} is above the limit of {} worker threads", *cpus, node::kMaxMinerWorkers));
  }
  const int workers = node::MinerWorkers(*cpus);
  const rpcclient::Client client = rpcClient(*client_flags.rpc, *client_flags.rpc_token);
  Out(fmt::format("mining {} to {} via {} with {} workers\n", kTicker, payee, *client_flags.rpc, workers));

  // Counts over every search of the process; the printer thread reads it for as long as the
  // process lives, so it is never destroyed.
  static std::atomic<uint64_t> hashes{0};
  try {
    // The lambda captures nothing and uses the static counter directly, so the detached printer
    // never refers to this frame.
    std::thread([] { ReportHashRate(hashes); }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("miner: start hash-rate printer: {}", e.what()));
  }
  for (;;) {
    // Every round adds to the same counter, so the printed total covers the whole run; the loop
    // ends only when mineOnce fails.
    auto round = mineOnce(client, payee, workers, hashes);
    if (!round) return Fail(round.error());
    Out(round->line);
    if (round->outcome == MineRound::Outcome::kGetWorkFailed) std::this_thread::sleep_for(kGetWorkRetry);
  }
}

}  // namespace zelk::cli
