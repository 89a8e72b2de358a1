#include "market/seed.h"

#include "market/decimal.h"

namespace zelk::market {

void SeedLiquidity(Market& m, const std::map<std::string, uint64_t, std::less<>>& references) {
  for (const Pair& p : m.Pairs()) {
    auto it = references.find(p.ID);
    if (it == references.end() || it->second == 0) continue;
    const uint64_t ref = it->second;
    const uint64_t step = ref / 100;
    // At ref - offset or ref + offset. A refused placement, or a price beyond 64 bits, is
    // skipped and the rest still run.
    auto place = [&](std::string_view side, bool above, uint64_t offset, uint64_t coins) {
      uint64_t price = ref - offset;
      if (above && __builtin_add_overflow(ref, offset, &price)) return;
      (void)m.Place(p.ID, side, price, coins * kUnitsPerCoin);
    };
    for (uint64_t i = 1; i <= 8; ++i) {
      place(kBuy, false, i * step, 50 + 10 * i);
      place(kSell, true, i * step, 50 + 10 * i);
    }
    place(kBuy, true, step, 30);
    place(kSell, false, step, 20);
  }
}

}  // namespace zelk::market
