#include "httpx/shared_replies.h"

namespace zelk::httpx {

SharedReplies::SharedReplies(size_t keep_bytes, size_t budget_bytes)
    : keep_bytes_(keep_bytes), budget_bytes_(budget_bytes) {}

SharedReplies::Body SharedReplies::Get(const std::string& key,
                                       const std::function<std::string()>& build) {
  State& st = *state_;
  {
    std::unique_lock lk(st.mu);
    for (;;) {
      for (auto it = recent_.begin(); it != recent_.end(); ++it) {
        if (it->first != key) continue;
        recent_.splice(recent_.begin(), recent_, it);
        return it->second;
      }
      bool room = building_.size() < kMaxBuilds && st.held < budget_bytes_;
      if (!building_.contains(key) && room) break;
      st.cv.wait(lk);
    }
    building_.insert(key);
  }
  std::string text;
  try {
    text = build();
  } catch (...) {
    std::lock_guard lk(st.mu);
    building_.erase(key);
    st.cv.notify_all();
    throw;
  }
  const size_t size = text.size();
  // The deleter keeps the count when the reply outlives this object in a writer's hands.
  Body body(new std::string(std::move(text)), [state = state_, size](const std::string* s) {
    delete s;
    std::lock_guard lk(state->mu);
    state->held -= size;
    state->cv.notify_all();
  });
  std::vector<Body> dropped;  // released after the lock
  std::lock_guard lk(st.mu);
  st.held += size;
  building_.erase(key);
  recent_.emplace_front(key, body);
  kept_ += size;
  while (kept_ > keep_bytes_ && recent_.size() > 1) {
    kept_ -= recent_.back().second->size();
    dropped.push_back(std::move(recent_.back().second));
    recent_.pop_back();
  }
  st.cv.notify_all();
  return body;
}

}  // namespace zelk::httpx
