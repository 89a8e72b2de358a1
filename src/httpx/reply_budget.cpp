#include "httpx/reply_budget.h"

#include <algorithm>

namespace zelk::httpx {

ReplyBudget& ReplyBudget::Process() noexcept {
  static ReplyBudget budget(size_t{256} << 20, std::chrono::seconds(3));
  return budget;
}

ReplyBudget::Writer::Writer(ReplyBudget& budget, GiveWay give_way) : budget_(budget) {
  std::lock_guard lk(budget_.mu_);
  it_ = budget_.writers_.insert(budget_.writers_.end(), std::move(give_way));
}

ReplyBudget::Writer::~Writer() {
  std::lock_guard lk(budget_.mu_);
  budget_.writers_.erase(it_);
}

bool ReplyBudget::WaitLocked(std::unique_lock<std::mutex>& lk, size_t n,
                             Clock::time_point deadline) {
  // Looks again now and then: replies stall without telling anyone.
  constexpr auto kLookAgain = std::chrono::milliseconds(100);
  for (;;) {
    if (held_ == 0 || held_ + n <= limit_) return true;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    for (GiveWay& give_way : writers_) give_way(now - stall_);
    cv_.wait_until(lk, std::min(deadline, now + kLookAgain));
  }
}

bool ReplyBudget::Acquire(size_t n, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (!WaitLocked(lk, n, deadline)) return false;
  held_ += n;
  return true;
}

void ReplyBudget::WaitForRoom(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  WaitLocked(lk, 1, deadline);
}

void ReplyBudget::StartShared(const std::string* body) {
  std::lock_guard lk(mu_);
  if (shared_[body]++ == 0) held_ += body->size();
}

void ReplyBudget::EndShared(const std::string* body) {
  std::lock_guard lk(mu_);
  auto it = shared_.find(body);
  if (it == shared_.end() || --it->second > 0) return;
  shared_.erase(it);
  held_ -= std::min(body->size(), held_);
  cv_.notify_all();
}

void ReplyBudget::Release(size_t n) {
  std::lock_guard lk(mu_);
  held_ -= std::min(n, held_);
  cv_.notify_all();
}

size_t ReplyBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

}  // namespace zelk::httpx
