#include "base/input_budget.h"

#include <utility>

namespace zelk::base {

// A reader waiting in line; lives on its own stack while it waits.
struct InputBudget::Waiter {
  size_t bytes;
  const std::string* source;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

namespace {
thread_local InputBudget* t_decoders = nullptr;
}  // namespace

// Never destroyed: detached threads may still give bytes back while the process exits.
InputBudget& InputBudget::Peers() noexcept {
  static InputBudget* budget = new InputBudget(kShareBytes, kShareBytes / kSourceParts);
  return *budget;
}

InputBudget& InputBudget::Http() noexcept {
  static InputBudget* budget = new InputBudget(kShareBytes, kShareBytes / kSourceParts);
  return *budget;
}

InputBudget& InputBudget::ForDecoders() noexcept { return t_decoders ? *t_decoders : Http(); }

InputBudget::DecoderScope::DecoderScope(InputBudget& budget) noexcept : prev_(t_decoders) {
  t_decoders = &budget;
}

InputBudget::DecoderScope::~DecoderScope() { t_decoders = prev_; }

std::string_view InputBudget::SourceOf(std::string_view host_port) noexcept {
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    return close == std::string_view::npos ? host_port : host_port.substr(1, close - 1);
  }
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || host_port.find(':') != colon) return host_port;
  return host_port.substr(0, colon);
}

std::optional<InputBudget::Lease> InputBudget::Acquire(size_t bytes, Clock::time_point deadline,
                                                       std::stop_token stop,
                                                       std::string_view source) noexcept {
  std::string src(source);
  if (!Take(bytes, src, deadline, std::move(stop))) return std::nullopt;
  return Lease(this, bytes, std::move(src));
}

size_t InputBudget::in_use() const noexcept {
  std::lock_guard lk(mu_);
  return used_;
}

size_t InputBudget::held_by(std::string_view source) const noexcept {
  std::lock_guard lk(mu_);
  auto it = sources_.find(std::string(source));
  return it == sources_.end() ? 0 : it->second.held;
}

bool InputBudget::PassedOver(const Waiter& w) const noexcept {
  if (w.source->empty()) return false;
  const Source& s = sources_.at(*w.source);
  return s.held >= source_part_ && waiting_ > s.waiting;
}

bool InputBudget::MayTake(const Waiter& w) const noexcept {
  if (used_ + w.bytes > capacity_ || PassedOver(w)) return false;
  for (const Waiter* x = head_; x != &w; x = x->next) {
    if (!PassedOver(*x)) return false;
  }
  return true;
}

bool InputBudget::Take(size_t bytes, const std::string& source, Clock::time_point deadline,
                       std::stop_token stop) noexcept {
  if (bytes == 0) return true;
  if (bytes > capacity_) return false;
  std::unique_lock lk(mu_);
  Waiter me{bytes, &source};
  me.prev = tail_;
  (tail_ ? tail_->next : head_) = &me;
  tail_ = &me;
  ++waiting_;
  if (!source.empty()) ++sources_[source].waiting;
  auto fits = [&] { return MayTake(me); };
  bool taken = fits();
  if (!taken && deadline > Clock::now()) {
    taken = deadline == Clock::time_point::max() ? cv_.wait(lk, stop, fits)
                                                 : cv_.wait_until(lk, stop, deadline, fits);
  }
  if (taken) {
    used_ += bytes;
    if (!source.empty()) sources_[source].held += bytes;
  }
  Unlink(&me);
  --waiting_;
  if (!source.empty()) {
    --sources_[source].waiting;
    Forget(source);
  }
  // Whoever is first in line now may fit, and a source passed over for this one may not be.
  if (head_ != nullptr) cv_.notify_all();
  return taken;
}

void InputBudget::Give(size_t bytes, const std::string& source) noexcept {
  if (bytes == 0) return;
  std::lock_guard lk(mu_);
  used_ -= bytes;
  if (!source.empty()) {
    sources_[source].held -= bytes;
    Forget(source);
  }
  if (head_ != nullptr) cv_.notify_all();
}

void InputBudget::Forget(const std::string& source) noexcept {
  auto it = sources_.find(source);
  if (it != sources_.end() && it->second.held == 0 && it->second.waiting == 0) sources_.erase(it);
}

void InputBudget::Unlink(Waiter* w) noexcept {
  (w->prev ? w->prev->next : head_) = w->next;
  (w->next ? w->next->prev : tail_) = w->prev;
}

InputBudget::Lease::Lease(Lease&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)),
      bytes_(std::exchange(o.bytes_, 0)),
      source_(std::move(o.source_)) {}

InputBudget::Lease& InputBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (budget_) budget_->Give(bytes_, source_);
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
    source_ = std::move(o.source_);
  }
  return *this;
}

InputBudget::Lease::~Lease() {
  if (budget_) budget_->Give(bytes_, source_);
}

bool InputBudget::Lease::Grow(size_t more, Clock::time_point deadline,
                              std::stop_token stop) noexcept {
  if (budget_ == nullptr || more > budget_->capacity_ - bytes_) return false;
  if (!budget_->Take(more, source_, deadline, std::move(stop))) return false;
  bytes_ += more;
  return true;
}

}  // namespace zelk::base
