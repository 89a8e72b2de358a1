#include "httpx/shared_replies.h"

#include <utility>

namespace zelk::httpx {

SharedReplies::SharedReplies(size_t keep_bytes, ReplyBudget& budget)
    : keep_bytes_(keep_bytes), budget_(budget) {}

SharedReplies::Body SharedReplies::Get(const std::string& key, size_t estimate,
                                       const std::function<std::string()>& build) {
  // The room is taken before a build turn, so waiting for it never keeps another key's reply
  // (or a kept one) from anyone. Small builds only wait while the budget is full.
  const size_t charge = estimate > ReplyBudget::kFreeReply ? estimate : 0;
  bool has_room = false;
  auto give_back = [&] {
    if (has_room && charge > 0) budget_.Release(charge);
    has_room = false;
  };
  // Waiting for another's build of the key, or for a build turn, is the server's wait like
  // one for room: the connection's server hears of it and may take the connection away.
  RoomWatch* const watch = RoomWatch::Current();
  bool waiting = false;
  auto resumed = [&] { return !std::exchange(waiting, false) || watch->Resumed(); };
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto it = index_.find(key); it != index_.end()) {
        recent_.splice(recent_.begin(), recent_, it->second);
        Body body = it->second->body;
        lk.unlock();
        give_back();
        return resumed() ? body : nullptr;
      }
      if (!building_.contains(key)) {
        if (!has_room) {
          lk.unlock();
          if (!resumed()) return nullptr;
          const auto deadline = ReplyBudget::Clock::now() + kRoomWait;
          if (charge > 0 ? !budget_.Acquire(charge, deadline) : !budget_.WaitForRoom(deadline)) {
            return nullptr;
          }
          has_room = true;
          lk.lock();
          continue;
        }
        if (building_.size() < kMaxBuilds) break;
      }
      if (watch && !waiting) {
        watch->WaitingForRoom(ReplyBudget::Clock::now());
        waiting = true;
      }
      if (waiting && watch->TakenAway()) {
        lk.unlock();
        resumed();
        give_back();
        return nullptr;
      }
      // Looks again now and then: a connection is taken away without telling the builders.
      cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
    if (!resumed()) {
      lk.unlock();
      give_back();
      return nullptr;
    }
    building_.insert(key);
    ++builds_;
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
    give_back();
    throw;
  }
  Body body = std::make_shared<const std::string>(std::move(text));
  std::vector<Body> dropped;  // released after the lock
  {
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
  }
  // From here on the body counts while it is written.
  give_back();
  return body;
}

size_t SharedReplies::kept_bytes() const {
  std::lock_guard lk(mu_);
  return kept_;
}

uint64_t SharedReplies::builds() const {
  std::lock_guard lk(mu_);
  return builds_;
}

}  // namespace zelk::httpx
