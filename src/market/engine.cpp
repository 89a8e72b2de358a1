/*
 * Implements Market over a map of books keyed by pair identifier, plus a list that keeps
 * configuration order. Place takes the exclusive lock and runs the room check, matching and
 * resting on one book, in that order. The reads take the shared lock and copy out of one book. The
 * clock is called only while the lock is held.
 */
#include "market/engine.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/quote.h"

namespace zelk::market {
namespace {

// Uses floor rather than truncation, so a time before the epoch still rounds down to the earlier
// second.
int64_t SystemSecond() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

}  // namespace

Market::Market(const std::vector<Pair>& pairs, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(SystemSecond)) {
  for (const Pair& pair : pairs) {
    books_.insert_or_assign(pair.ID, Book(pair));
    order_.push_back(pair.ID);
  }
}

std::unique_ptr<Market> New(const std::vector<Pair>& pairs) {
  return std::make_unique<Market>(pairs);
}

std::vector<Pair> Market::Pairs() const {
  std::shared_lock lock(mu_);
  std::vector<Pair> out;
  out.reserve(order_.size());
  // find cannot miss: the constructor inserts every identifier it appends to order_, and nothing
  // here erases a book.
  for (const std::string& id : order_) out.push_back(books_.find(id)->second.pair());
  return out;
}

base::Result<Placement> Market::Place(std::string_view pair, std::string_view side,
                                      uint64_t price, uint64_t amount) {
  // The input checks come before the lock, so a malformed request returns without waiting for
  // writers.
  if (side != kBuy && side != kSell) {
    return base::Fail("market: invalid side " + base::GoQuote(side));
  }
  if (price == 0 || amount == 0) return base::Fail("market: price and amount must be positive");

  std::unique_lock lock(mu_);
  auto it = books_.find(pair);
  if (it == books_.end()) return base::Fail("market: unknown pair " + base::GoQuote(pair));
  Book& book = it->second;
  const int64_t now = clock_();
  Placement placed;
  placed.Order = Order{RandID(), std::string(pair), Side(side), price, amount, amount, now};
  // Checked before Match, so a refused order leaves no trades behind.
  if (!book.HasRoomFor(placed.Order)) return base::Fail("market: book full");
  placed.Trades = book.Match(placed.Order, now);
  if (placed.Order.Remaining > 0) book.Rest(placed.Order);
  // Bumped only after a successful placement; every error path returns earlier without touching
  // it.
  ++version_;
  return placed;
}

// Takes no lock, because each caller already holds mu_.
const Book* Market::Find(std::string_view pair) const {
  auto it = books_.find(pair);
  return it == books_.end() ? nullptr : &it->second;
}

std::optional<BookDepth> Market::Depth(std::string_view pair, int depth) const {
  std::shared_lock lock(mu_);
  const Book* book = Find(pair);
  if (book == nullptr) return std::nullopt;
  return BookDepth{book->BidLevels(depth), book->AskLevels(depth)};
}

std::optional<std::vector<Order>> Market::OpenOrders(std::string_view pair) const {
  std::shared_lock lock(mu_);
  const Book* book = Find(pair);
  if (book == nullptr) return std::nullopt;
  return book->OpenOrders();
}

std::optional<std::vector<Trade>> Market::RecentTrades(std::string_view pair, int limit) const {
  std::shared_lock lock(mu_);
  const Book* book = Find(pair);
  if (book == nullptr) return std::nullopt;
  return book->RecentTrades(limit);
}

std::optional<TickerStats> Market::Ticker(std::string_view pair) const {
  std::shared_lock lock(mu_);
  const Book* book = Find(pair);
  if (book == nullptr) return std::nullopt;
  return book->Ticker(clock_());
}

}  // namespace zelk::market
