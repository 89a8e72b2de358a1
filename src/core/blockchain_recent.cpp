/*
 * Finds, among the last count blocks of the best chain, the header bits with the largest
 * proof-of-work target, which is the easiest to meet.
 */
#include "core/blockchain.h"
#include "core/pow.h"

namespace zelk::core {

uint32_t Blockchain::EasiestRecentBits(uint64_t count) const {
  base::ReadGuard guard(mu_);
  size_t from = best_.size() > count ? best_.size() - static_cast<size_t>(count) : 0;
  uint32_t easiest = best_.back()->header.bits;
  mpz_class most = TargetFromBits(easiest);
  // The tip seeds the answer, so the walk stops one block short of it; a count of 0 or 1 returns
  // the tip's own bits.
  for (size_t h = from; h + 1 < best_.size(); ++h) {
    uint32_t bits = best_[h]->header.bits;
    if (bits == easiest) continue;
    mpz_class target = TargetFromBits(bits);
    if (target > most) {
      most = std::move(target);
      easiest = bits;
    }
  }
  return easiest;
}

}  // namespace zelk::core
