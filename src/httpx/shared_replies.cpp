#include "httpx/shared_replies.h"

namespace zelk::httpx {

SharedReplies::SharedReplies(size_t keep_bytes, ReplyBudget& budget)
    : keep_bytes_(keep_bytes), budget_(budget) {}

SharedReplies::Body SharedReplies::Get(const std::string& key,
                                       const std::function<std::string()>& build) {
  // A build waits while the budget is full before it takes a build turn, so waiting for room
  // never keeps another key's reply (or a kept one) from anyone.
  bool waited = false;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto it = index_.find(key); it != index_.end()) {
        recent_.splice(recent_.begin(), recent_, it->second);
        return it->second->body;
      }
      if (!building_.contains(key)) {
        if (!waited) {
          lk.unlock();
          budget_.WaitForRoom(ReplyBudget::Clock::now() + kRoomWait);
          waited = true;
          lk.lock();
          continue;
        }
        if (building_.size() < kMaxBuilds) break;
      }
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
    text = build();
  } catch (...) {
    done();
    throw;
  }
  Body body = std::make_shared<const std::string>(std::move(text));
  std::vector<Body> dropped;  // released after the lock
  std::lock_guard lk(mu_);
  building_.erase(key);
  recent_.push_front({key, body});
  index_[key] = recent_.begin();
  kept_ += Cost(recent_.front());
  while (kept_ > keep_bytes_ && recent_.size() > 1) {
    kept_ -= Cost(recent_.back());
    index_.erase(recent_.back().key);
    dropped.push_back(std::move(recent_.back().body));
    recent_.pop_back();
  }
  cv_.notify_all();
  return body;
}

}  // namespace zelk::httpx
