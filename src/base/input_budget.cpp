#include "base/input_budget.h"

#include <utility>

namespace zelk::base {

// A reader waiting in line; lives on its own stack while it waits.
struct InputBudget::Waiter {
  size_t bytes;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

InputBudget& InputBudget::Process() noexcept {
  // Never destroyed: detached threads may still give bytes back while the process exits.
  static InputBudget* budget = new InputBudget(kProcessBytes);
  return *budget;
}

std::optional<InputBudget::Lease> InputBudget::Acquire(size_t bytes, Clock::time_point deadline,
                                                       std::stop_token stop) noexcept {
  if (!Take(bytes, deadline, std::move(stop))) return std::nullopt;
  return Lease(this, bytes);
}

size_t InputBudget::in_use() const noexcept {
  std::lock_guard lk(mu_);
  return used_;
}

bool InputBudget::Take(size_t bytes, Clock::time_point deadline, std::stop_token stop) noexcept {
  if (bytes == 0) return true;
  if (bytes > capacity_) return false;
  std::unique_lock lk(mu_);
  if (head_ == nullptr && used_ + bytes <= capacity_) {
    used_ += bytes;
    return true;
  }
  Waiter me{bytes};
  me.prev = tail_;
  (tail_ ? tail_->next : head_) = &me;
  tail_ = &me;
  auto fits = [&] { return head_ == &me && used_ + bytes <= capacity_; };
  bool taken = deadline == Clock::time_point::max() ? cv_.wait(lk, stop, fits)
                                                    : cv_.wait_until(lk, stop, deadline, fits);
  if (taken) used_ += bytes;
  Unlink(&me);
  // Whoever is first in line now may fit.
  if (head_ != nullptr) cv_.notify_all();
  return taken;
}

void InputBudget::Give(size_t bytes) noexcept {
  if (bytes == 0) return;
  std::lock_guard lk(mu_);
  used_ -= bytes;
  if (head_ != nullptr) cv_.notify_all();
}

void InputBudget::Unlink(Waiter* w) noexcept {
  (w->prev ? w->prev->next : head_) = w->next;
  (w->next ? w->next->prev : tail_) = w->prev;
}

InputBudget::Lease::Lease(Lease&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

InputBudget::Lease& InputBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (budget_) budget_->Give(bytes_);
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

InputBudget::Lease::~Lease() {
  if (budget_) budget_->Give(bytes_);
}

bool InputBudget::Lease::Grow(size_t more, Clock::time_point deadline,
                              std::stop_token stop) noexcept {
  if (budget_ == nullptr || more > budget_->capacity_ - bytes_) return false;
  if (!budget_->Take(more, deadline, std::move(stop))) return false;
  bytes_ += more;
  return true;
}

}  // namespace zelk::base
