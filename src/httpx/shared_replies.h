// Large replies that many clients ask for at once (a block's JSON, a full order book) are
// built once and written to every one of them from the same bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // A new build waits while the replies being written fill budget, and at most two run at once.
  explicit SharedReplies(size_t keep_bytes = size_t{64} << 20,
                         ReplyBudget& budget = ReplyBudget::Process());

  // The reply for key: a recent one, the one being built for it, or build()'s.
  Body Get(const std::string& key, const std::function<std::string()>& build);

 private:
  static constexpr int kMaxBuilds = 2;
  // A build waits no longer than a reply may take to be written.
  static constexpr std::chrono::seconds kRoomWait{60};

  const size_t keep_bytes_;
  ReplyBudget& budget_;
  std::mutex mu_;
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
  std::set<std::string> building_;
};

}  // namespace zelk::httpx
