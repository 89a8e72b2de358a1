// Large replies that many clients ask for at once (a block's JSON, a full order book) are
// built once and written to every one of them from the same bytes. A build is charged to the
// reply budget at the size its caller expects, from what is stored, before it starts: it waits
// until that much room is free, so builds never pass the budget together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpx/reply_budget.h"

namespace zelk::httpx {

class SharedReplies {
 public:
  using Body = std::shared_ptr<const std::string>;

  // Recent replies are kept up to keep_bytes (their keys and a fixed cost each counted too).
  // At most two builds run at once.
  explicit SharedReplies(size_t keep_bytes = size_t{64} << 20,
                         ReplyBudget& budget = ReplyBudget::Process());

  // The reply for key: a recent one, the one being built for it, or build()'s. A build is
  // charged `estimate` bytes while it runs and waits for that room first (for room at all
  // when the estimate is small); null when none came within the wait, or when the wait gave
  // way (see RoomWatch).
  Body Get(const std::string& key, size_t estimate, const std::function<std::string()>& build);
  Body Get(const std::string& key, const std::function<std::string()>& build) {
    return Get(key, 0, build);
  }

  // What is kept now, as the bound counts it, and how many builds have run.
  size_t kept_bytes() const;
  uint64_t builds() const;

 private:
  static constexpr int kMaxBuilds = 2;
  // A build waits no longer than a reply may take to be written.
  static constexpr std::chrono::seconds kRoomWait{60};

  const size_t keep_bytes_;
  ReplyBudget& budget_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Kept {
    std::string key;
    Body body;
  };
  // What a kept reply costs besides its bytes: many small replies must not pass the bound.
  static constexpr size_t kEntryCost = 256;
  static size_t Cost(const Kept& k) { return k.key.size() + k.body->size() + kEntryCost; }

  // Guarded by mu_. Newest first.
  std::list<Kept> recent_;
  std::unordered_map<std::string, std::list<Kept>::iterator> index_;
  size_t kept_ = 0;
  uint64_t builds_ = 0;
  std::set<std::string> building_;
};

}  // namespace zelk::httpx
