/*
 * Converts between compact difficulty bits and GMP targets. The proof-of-work checks, retargeting
 * and block work all expand bits through compactToBig, and NextBits packs its scaled target back
 * with bigToCompact, which keeps only the target's top three bytes.
 */
#include "core/pow.h"

#include "base/bigint.h"
#include "core/block.h"

namespace zelk::core {
namespace {

// Built from two 64-bit halves: the high half shifted left 64 bits, then the low half added.
mpz_class FromPositive128(unsigned __int128 v) {
  mpz_class n = static_cast<unsigned long>(v >> 64);
  n <<= 64;
  n += static_cast<unsigned long>(static_cast<uint64_t>(v));
  return n;
}

}  // namespace

const mpz_class& powLimit() {
  static const mpz_class limit = compactToBig(kPowLimitBits);
  return limit;
}

// Example: 0x1f00ffff has exponent 31 and mantissa 0xffff, shifted left 28 bytes to 0xffff *
// 2^224.
mpz_class compactToBig(uint32_t bits) {
  mpz_class target = bits & 0x007fffff;
  uint32_t exponent = bits >> 24;
  if (exponent <= 3) {
    target >>= 8 * (3 - exponent);
  } else {
    target <<= 8 * (exponent - 3);
  }
  if ((bits & 0x00800000) != 0) target = -target;
  return target;
}

mpz_class TargetFromBits(uint32_t bits) { return compactToBig(bits); }

uint32_t bigToCompact(const mpz_class& target) {
  if (sgn(target) <= 0) return 0;
  uint32_t size = static_cast<uint32_t>((mpz_sizeinbase(target.get_mpz_t(), 2) + 7) / 8);
  uint32_t mantissa;
  if (size <= 3) {
    mantissa = static_cast<uint32_t>(target.get_ui()) << (8 * (3 - size));
  } else {
    mpz_class top = target >> (8 * (size - 3));
    mantissa = static_cast<uint32_t>(top.get_ui() & 0xffffffffu);
  }
  // A set top mantissa bit would read back as the sign, so one byte more is taken: 0x80 gives
  // 0x800000 at size 1, then 0x8000 at size 2, that is 0x02008000.
  if ((mantissa & 0x00800000) != 0) {
    mantissa >>= 8;
    ++size;
  }
  return (size << 24) | (mantissa & 0x007fffff);
}

bool HashMeetsTarget(base::ByteView hash, uint32_t bits) {
  return base::BigFromBytes(hash) <= compactToBig(bits);
}

bool CheckProofOfWork(const BlockHeader& header) {
  mpz_class target = compactToBig(header.bits);
  if (sgn(target) <= 0 || target > powLimit()) return false;
  base::Hash32 hash = header.PoWHash();
  return base::BigFromBytes(hash) <= target;
}

uint32_t NextBits(uint32_t prev_bits, int64_t actual_timespan, int64_t target_timespan) {
  if (target_timespan <= 0) return prev_bits;
  // 128 bits so that four times any target timespan cannot overflow.
  __int128 span = actual_timespan;
  // With target 1800, a span of 100 clamps to 450, so the next target is a quarter of the previous
  // one, a harder one.
  if (span <= 0) span = 1;
  __int128 target = target_timespan;
  if (span < target / 4) span = target / 4;
  if (span > target * 4) span = target * 4;
  mpz_class next = compactToBig(prev_bits) * FromPositive128(static_cast<unsigned __int128>(span)) /
                   mpz_class(static_cast<long>(target_timespan));
  if (next > powLimit()) next = powLimit();
  return bigToCompact(next);
}

mpz_class blockWork(uint32_t bits) {
  mpz_class target = compactToBig(bits);
  if (sgn(target) <= 0) return 0;
  mpz_class numerator = 1;
  numerator <<= 256;
  return numerator / (target + 1);
}

}  // namespace zelk::core
