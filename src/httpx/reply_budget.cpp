/*
 * Keeps a process-wide count of charged reply bytes under one mutex and makes callers wait for
 * room in the order they arrived. Acquire and WaitForRoom both go through WaitLocked, which hands
 * each waiter a numbered turn, asks every registered Writer to close stalled connections, and
 * reports the wait to the thread's RoomWatch installed by Scope. Release, EndShared and the end of
 * every wait wake the waiters to look again.
 */
#include "httpx/reply_budget.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace zelk::httpx {

namespace {
thread_local RoomWatch* t_room_watch = nullptr;
}  // namespace

RoomWatch* RoomWatch::Current() { return t_room_watch; }

// Saves the previous watch and restores it in the destructor, so nested scopes unwind in order.
RoomWatch::Scope::Scope(RoomWatch* watch) : before_(std::exchange(t_room_watch, watch)) {}

RoomWatch::Scope::~Scope() { t_room_watch = before_; }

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
  RoomWatch* const watch = t_room_watch;
  bool told = false;
  bool room = false;
  std::optional<uint64_t> turn;  // once it waits
  for (;;) {
    // A caller without a turn is first only when nobody waits, so a newcomer never overtakes the
    // line; the set's lowest turn is its head.
    const bool first = waiting_.empty() || (turn && *turn == *waiting_.begin());
    // An empty budget admits any size: with a 256 MiB limit, n = 300 MiB passes at held_ 0, while
    // held_ 200 MiB and n 64 MiB must wait.
    if (first && (held_ == 0 || held_ + n <= limit_)) {
      room = true;
      break;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // A turn is taken only after room was missing and time remains, so an expired caller never
    // joins the line.
    if (!turn) turn = *waiting_.insert(next_turn_++).first;
    if (watch && !told) {
      watch->WaitingForRoom(now);
      told = true;
    }
    if (told && watch->TakenAway()) break;
    // With stall_ at 3 s, each pass asks writers stalled 3 s or longer to close.
    for (GiveWay& give_way : writers_) give_way(now - stall_);
    cv_.wait_until(lk, std::min(deadline, now + kLookAgain));
  }
  if (turn) {
    // The next in line may find room at once.
    waiting_.erase(*turn);
    cv_.notify_all();
  }
  if (told && !watch->Resumed()) return false;
  return room;
}

bool ReplyBudget::Acquire(size_t n, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (!WaitLocked(lk, n, deadline)) return false;
  held_ += n;
  return true;
}

bool ReplyBudget::WaitForRoom(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return WaitLocked(lk, 1, deadline) || Clock::now() >= deadline;
}

void ReplyBudget::StartShared(const std::string* body) {
  std::lock_guard lk(mu_);
  // Only the first writer of a body charges its size; later ones just raise the count.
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

size_t ReplyBudget::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

}  // namespace zelk::httpx
