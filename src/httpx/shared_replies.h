// Large replies that many clients ask for at once (a block's JSON, a full order book) are
// built once and written to every one of them from the same bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelk::httpx {

class SharedReplies {
 public:
  using Body = std::shared_ptr<const std::string>;

  // Recent replies are kept up to keep_bytes; replies alive (kept or still being written)
  // hold at most about budget_bytes: a new build waits for room, and at most two run at once.
  explicit SharedReplies(size_t keep_bytes = size_t{64} << 20,
                         size_t budget_bytes = size_t{256} << 20);

  // The reply for key: a recent one, the one being built for it, or build()'s.
  Body Get(const std::string& key, const std::function<std::string()>& build);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t held = 0;  // bytes of replies alive
  };
  static constexpr int kMaxBuilds = 2;

  const size_t keep_bytes_;
  const size_t budget_bytes_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Guarded by state_->mu. Newest first.
  std::list<std::pair<std::string, Body>> recent_;
  size_t kept_ = 0;
  std::set<std::string> building_;
};

}  // namespace zelk::httpx
