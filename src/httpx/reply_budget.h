// One bound on the reply bytes the HTTP servers of a process hold for clients at once: large
// replies while they are written, a shared one (see SharedReplies) once. A reply that finds no
// room waits; while anyone waits, connections whose replies have not moved on for `stall` give
// way (they are closed and their bytes freed), so clients that ask and never read cannot keep
// the room from those who do. A connection waiting for room is not being served: its server
// hears of the wait (RoomWatch) and may take the connection away, which ends the wait. Room
// goes to those waiting in the order they began to wait: a reply asked for later never takes
// room before one that waits already, however small it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace zelk::httpx {

// Hears when the calling thread's connection starts and stops waiting for room, so that the
// wait can give way at the connection cap like any other wait.
class RoomWatch {
 public:
  using Clock = std::chrono::steady_clock;
  virtual void WaitingForRoom(Clock::time_point since) = 0;
  // Whether the connection was taken away meanwhile: then the wait ends without room.
  virtual bool TakenAway() const = 0;
  // The wait is over; false when the connection was taken away meanwhile.
  virtual bool Resumed() = 0;

  // The calling thread's, or nullptr.
  static RoomWatch* Current();

  // Makes watch the calling thread's for the scope (nullptr: none).
  class Scope {
   public:
    explicit Scope(RoomWatch* watch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RoomWatch* before_;
  };

 protected:
  ~RoomWatch() = default;
};

class ReplyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Replies up to this size are not charged: the connection cap bounds them.
  static constexpr size_t kFreeReply = size_t{64} << 10;
  // Every server of the process: room for sixteen of the largest block replies.
  static ReplyBudget& Process() noexcept;

  ReplyBudget(size_t limit, std::chrono::milliseconds stall) noexcept
      : limit_(limit), stall_(stall) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // A connection that may hold charged bytes. give_way(stalled_before) closes it when it is
  // waiting to write a charged reply that last moved on at or before stalled_before; true if
  // it did. Called with the budget's lock held: it must not call back into the budget.
  using GiveWay = std::function<bool(Clock::time_point stalled_before)>;
  class Writer {
   public:
    Writer(ReplyBudget& budget, GiveWay give_way);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

   private:
    ReplyBudget& budget_;
    std::list<GiveWay>::iterator it_;
  };

  // Charges n bytes, waiting until there is room (a reply alone may pass the limit) or the
  // deadline; false when it passed first, or when the thread's connection was taken away.
  bool Acquire(size_t n, Clock::time_point deadline);
  void Release(size_t n);
  // Waits until the budget is not full, or the deadline: before building a shared reply, whose
  // size is known only once it is built. False when the thread's connection was taken away.
  bool WaitForRoom(Clock::time_point deadline);
  // A shared reply counts once, however many connections write it, while any does.
  void StartShared(const std::string* body);
  void EndShared(const std::string* body);
  size_t held() const;
  // Those waiting for room right now.
  size_t waiting() const;

 private:
  // With mu_ held: whether room came before the deadline.
  bool WaitLocked(std::unique_lock<std::mutex>& lk, size_t n, Clock::time_point deadline);

  const size_t limit_;
  const std::chrono::milliseconds stall_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  uint64_t next_turn_ = 0;
  std::set<uint64_t> waiting_;  // the turns of those waiting, the first in line first
  std::list<GiveWay> writers_;
  std::unordered_map<const std::string*, size_t> shared_;  // writers of each shared reply
};

}  // namespace zelk::httpx
