// The "miner" command: mines for a node through its getwork interface. It fetches a candidate
// block, checks that it pays this miner, searches its nonces on worker threads while a watcher
// drops it once the node's tip has moved, posts the solved block back, and prints the hash rate
// every few seconds. It runs until the process is killed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/block.h"
#include "rpcclient/client.h"

namespace zelk::cli {

inline constexpr std::chrono::milliseconds kStaleWorkPoll{1000};
inline constexpr std::chrono::seconds kHashRatePeriod{5};
inline constexpr std::chrono::seconds kGetWorkRetry{2};

// Takes the arguments after the command word. Returns only when no valid reward address is
// found or a thread cannot be started.
base::Status runMiner(const std::vector<std::string>& args);

// Refuses work that does not pay address, whose header height differs from the work's height,
// whose Merkle root does not match its transactions, or whose target is not the expansion of
// its header's bits: no hash is spent on a candidate whose reward would go elsewhere.
base::Status checkWork(const rpcclient::GetWorkResult& work, std::string_view address);

// The member "height" of a "/status" reply: 0 when it is absent or not a number; a negative,
// too large or non-finite number is an error rather than a conversion.
base::Result<uint64_t> statusHeight(const rpcclient::Object& status);

// The node's tip height, or none when it could not be had. Runs on the watcher's thread and may
// be called once more after the search has ended, so it must own what it uses.
using TipSource = std::function<std::optional<uint64_t>()>;

// Asks the node's "/status" through a copy of client.
TipSource nodeTip(const rpcclient::Client& client);

// Searches the nonces of work's block on `workers` threads (worker k tries k, k + workers, ...)
// until one meets the target of the header's bits, adding to hashes once per 65,536 nonces. A
// watcher asks tip every poll and gives the work up as soon as the tip height plus one is no
// longer the work's height; a failed ask leaves the work current. The solved block (the work's
// block with the found nonce), none when given up, or the error of a thread that could not be
// started. The work is expected to have passed checkWork.
base::Result<std::optional<core::Block>> solve(const rpcclient::GetWorkResult& work, int workers,
                                               std::atomic<uint64_t>& hashes, TipSource tip,
                                               std::chrono::milliseconds poll = kStaleWorkPoll);

// What one round of fetching, searching and submitting came to, with the line to print.
struct MineRound {
  enum class Outcome { kGetWorkFailed, kAbandoned, kRefused, kAccepted };
  Outcome outcome;
  std::string line;  // "getwork failed: …" or "block … accepted: …", else empty
};

// One round: work that cannot be fetched or fails checkWork is a failed "/getwork"; a refused
// or failed submission prints nothing. Fails only when a thread cannot be started.
base::Result<MineRound> mineOnce(const rpcclient::Client& client, const std::string& address, int workers,
                                 std::atomic<uint64_t>& hashes, std::chrono::milliseconds poll = kStaleWorkPoll);

// "hashrate: %.2f kH/s (total %d hashes)\n" over one period of kHashRatePeriod.
std::string hashRateLine(uint64_t total, uint64_t previous);

}  // namespace zelk::cli
