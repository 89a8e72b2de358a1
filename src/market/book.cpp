#include "market/book.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>

#include "base/hex.h"

namespace zelk::market {
namespace {

// Whether an incoming order's limit reaches a resting order's price; equal prices match.
bool Crosses(const Order& incoming, uint64_t maker_price) {
  return incoming.Side == kBuy ? maker_price <= incoming.Price : maker_price >= incoming.Price;
}

// Whether an order that would rest outranks a resting order of its side on price alone; at
// an equal price the newer order loses.
bool OutPrices(const Order& incoming, uint64_t resting_price) {
  return incoming.Side == kBuy ? incoming.Price > resting_price : incoming.Price < resting_price;
}

}  // namespace

std::string RandID() {
  // Each RAND_bytes call costs about 2 us whatever its length, which would dominate a
  // placement, so each thread draws 128 identifiers' worth at a time. Identifiers are public
  // once made, so the unused rest of a draw needs no more care than the draw itself.
  constexpr size_t kIdBytes = 12;
  thread_local std::array<uint8_t, kIdBytes * 128> pool;
  thread_local size_t used = pool.size();
  if (used == pool.size()) {
    // Without the random source there is nothing sound left to do; the operating system's
    // generator does not fail once the process runs.
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      std::fputs("market: secure random source failed\n", stderr);
      std::abort();
    }
    used = 0;
  }
  const base::ByteView id(pool.data() + used, kIdBytes);
  used += kIdBytes;
  return base::HexEncode(id);
}

bool Book::HasRoomFor(const Order& incoming) const {
  const bool buy = incoming.Side == kBuy;
  const Ladder& own = buy ? bids_ : asks_;
  if (own.size() < kMaxRestingPerSide) return true;
  // A full side still takes an order that crosses the spread: it fills completely, or it
  // outprices every order of its own side. One that matches nothing may push out its side's
  // worst order, so that far-off orders cannot lock the book; otherwise it is refused
  // before anything changes.
  const Ladder& opposite = buy ? asks_ : bids_;
  if (!opposite.empty() && Crosses(incoming, opposite.begin()->second.Price)) return true;
  return OutPrices(incoming, std::prev(own.end())->second.Price);
}

std::vector<Trade> Book::Match(Order& incoming, int64_t now) {
  std::vector<Trade> made;
  Ladder& opposite = incoming.Side == kBuy ? asks_ : bids_;
  while (incoming.Remaining > 0 && !opposite.empty()) {
    auto best = opposite.begin();
    Order& maker = best->second;
    if (!Crosses(incoming, maker.Price)) break;
    const uint64_t quantity = std::min(incoming.Remaining, maker.Remaining);
    incoming.Remaining -= quantity;
    maker.Remaining -= quantity;
    Trade trade{RandID(), pair_.ID, maker.Price, quantity, incoming.Side, now};
    Record(trade);
    made.push_back(std::move(trade));
    // A partly filled maker keeps its place at the front.
    if (maker.Remaining == 0) opposite.erase(best);
  }
  return made;
}

void Book::Rest(const Order& order) {
  const bool buy = order.Side == kBuy;
  Ladder& own = buy ? bids_ : asks_;
  // The last in priority is the worst price and, among its equals, the newest.
  if (own.size() >= kMaxRestingPerSide) own.erase(std::prev(own.end()));
  const Key key{buy ? ~order.Price : order.Price, order.Timestamp, next_seq_++};
  own.emplace(key, order);
}

void Book::Record(const Trade& trade) {
  trades_.push_back(trade);
  if (trades_.size() > kMaxTrades) trades_.pop_front();
  window_.Add(trade.Timestamp, trade.Price, trade.Amount);
}

std::vector<DepthLevel> Book::Aggregate(const Ladder& side, int depth) {
  std::vector<DepthLevel> levels;
  // Each side is sorted by price first, so one price's orders are neighbours.
  for (const auto& [key, order] : side) {
    if (levels.empty() || levels.back().Price != order.Price) {
      if (depth > 0 && levels.size() == static_cast<size_t>(depth)) break;
      levels.push_back({order.Price, 0});
    }
    uint64_t& total = levels.back().Total;
    // Totals saturate rather than wrap: a wrapped total would show a deep level as shallow.
    total = order.Remaining > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + order.Remaining;
  }
  return levels;
}

std::vector<Order> Book::OpenOrders() const {
  std::vector<Order> out;
  out.reserve(resting());
  for (const auto& [key, order] : bids_) out.push_back(order);
  for (const auto& [key, order] : asks_) out.push_back(order);
  return out;
}

std::vector<Trade> Book::RecentTrades(int limit) const {
  std::vector<Trade> out;
  if (limit <= 0) return out;
  const size_t n = std::min(trades_.size(), static_cast<size_t>(limit));
  out.reserve(n);
  for (auto it = trades_.rbegin(); out.size() < n; ++it) out.push_back(*it);
  return out;
}

TickerStats Book::Ticker(int64_t now) const {
  TickerStats s;
  s.Pair = pair_;
  if (!bids_.empty()) s.Bid = bids_.begin()->second.Price;
  if (!asks_.empty()) s.Ask = asks_.begin()->second.Price;
  if (!trades_.empty()) s.Last = trades_.back().Price;
  const WindowFigures f = window_.Figures(now);
  if (!f.Any) {
    s.Open = s.Last;
    return s;
  }
  s.Open = f.Open;
  s.High = f.High;
  s.Low = f.Low;
  s.BaseVolume = f.BaseVolume;
  s.TargetVolume = f.TargetVolume;
  return s;
}

}  // namespace zelk::market
