#include "httpx/shared_replies.h"

namespace zelk::httpx {

SharedReplies::SharedReplies(size_t keep_bytes, ReplyBudget& budget)
    : keep_bytes_(keep_bytes), budget_(budget) {}

SharedReplies::Body SharedReplies::Get(const std::string& key,
                                       const std::function<std::string()>& build) {
  {
    std::unique_lock lk(mu_);
    for (;;) {
      for (auto it = recent_.begin(); it != recent_.end(); ++it) {
        if (it->first != key) continue;
        recent_.splice(recent_.begin(), recent_, it);
        return it->second;
      }
      if (!building_.contains(key) && building_.size() < kMaxBuilds) break;
      cv_.wait(lk);
    }
    building_.insert(key);
  }
  auto done = [&] {
    std::lock_guard lk(mu_);
    building_.erase(key);
    cv_.notify_all();
  };
  std::string text;
  try {
    budget_.WaitForRoom(ReplyBudget::Clock::now() + kRoomWait);
    text = build();
  } catch (...) {
    done();
    throw;
  }
  const size_t size = text.size();
  Body body = std::make_shared<const std::string>(std::move(text));
  std::vector<Body> dropped;  // released after the lock
  std::lock_guard lk(mu_);
  building_.erase(key);
  recent_.emplace_front(key, body);
  kept_ += size;
  while (kept_ > keep_bytes_ && recent_.size() > 1) {
    kept_ -= recent_.back().second->size();
    dropped.push_back(std::move(recent_.back().second));
    recent_.pop_back();
  }
  cv_.notify_all();
  return body;
}

}  // namespace zelk::httpx
