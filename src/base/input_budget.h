// One bound on the outside input the process holds in memory at once (request bodies being
// read, large peer frames). Each limit on its own is modest; many senders at once are not.
// A reader takes a lease for its bytes before reading them and, while others hold the rest,
// waits up to its own deadline instead of allocating.
//
//   auto lease = base::InputBudget::Process().Acquire(n, deadline);
//   if (!lease) { /* fail as a timed-out read */ }
//   ... read and hold up to n bytes; the lease gives them back when destroyed ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zelk::base {

class InputBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // The process-wide budget and its size.
  static constexpr size_t kProcessBytes = size_t{256} << 20;
  static InputBudget& Process() noexcept;

  explicit InputBudget(size_t capacity) noexcept : capacity_(capacity) {}
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  // Bytes held from a budget; given back when the lease is destroyed or assigned over.
  // A default or moved-from lease holds nothing and cannot grow. The budget must outlive it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();

    size_t bytes() const noexcept { return bytes_; }
    // Adds `more` bytes, waiting as Acquire does; false, holding what it held, when the
    // deadline passes or a stop is requested first.
    bool Grow(size_t more, Clock::time_point deadline, std::stop_token stop = {}) noexcept;

   private:
    friend class InputBudget;
    Lease(InputBudget* budget, size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}

    InputBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // Holds `bytes` once they fit, waiting until the deadline at the latest. Waiters are served
  // in arrival order, so a large reader is not passed over for ever by small ones (and a small
  // one may wait behind a large one). nullopt when the deadline passes or a stop is requested
  // on `stop` first (a server shutting down), and at once when bytes exceed the whole budget.
  // Never throws.
  std::optional<Lease> Acquire(size_t bytes, Clock::time_point deadline,
                               std::stop_token stop = {}) noexcept;

  size_t capacity() const noexcept { return capacity_; }
  // Bytes held by leases right now.
  size_t in_use() const noexcept;

 private:
  struct Waiter;

  bool Take(size_t bytes, Clock::time_point deadline, std::stop_token stop) noexcept;
  void Give(size_t bytes) noexcept;
  void Unlink(Waiter* w) noexcept;

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t used_ = 0;
  Waiter* head_ = nullptr;  // waiters in arrival order
  Waiter* tail_ = nullptr;
};

}  // namespace zelk::base
