// Compact difficulty bits, proof-of-work checks, retargeting and block work.
#pragma once

#include <gmpxx.h>

#include <cstdint>

#include "base/bytes.h"

namespace zelk::core {

struct BlockHeader;

// Retargeting: every 60 blocks, aiming at one block per 30 s.
inline constexpr uint64_t kRetargetInterval = 60;
inline constexpr int64_t kTargetSpacing = 30;
inline constexpr int64_t kTargetTimespan = kRetargetInterval * kTargetSpacing;  // 1800 s
// The easiest target in compact form; also the genesis block's bits.
inline constexpr uint32_t kPowLimitBits = 0x1f00ffff;

// The easiest allowed target: 0xffff * 2^224.
const mpz_class& powLimit();

// Bitcoin's nBits expansion: mantissa (low 23 bits) times 256^(exponent - 3), negative when
// the sign bit 0x00800000 is set and the mantissa is not zero.
mpz_class compactToBig(uint32_t bits);
mpz_class TargetFromBits(uint32_t bits);

// The compact form of a non-negative target (a negative one is treated as zero). The sign bit
// is never produced.
uint32_t bigToCompact(const mpz_class& target);

// True when hash, read as a big-endian unsigned integer, is at most the expansion of bits.
// No lower or upper limit is applied to the target.
bool HashMeetsTarget(base::ByteView hash, uint32_t bits);

// True when the header's bits expand to a target in (0, powLimit] and its proof-of-work hash
// meets that target.
bool CheckProofOfWork(const BlockHeader& header);

// The bits that follow prev when an interval meant to last target_timespan seconds took
// actual_timespan: the span is clamped to [target/4, target*4] (a non-positive span counts
// as 1 s before the clamp) and the result never exceeds powLimit. A non-positive target
// timespan leaves the bits unchanged.
uint32_t NextBits(uint32_t prev_bits, int64_t actual_timespan, int64_t target_timespan);

// The work a block of these bits adds to its branch: floor(2^256 / (target + 1)), or 0 when
// the target is not positive.
mpz_class blockWork(uint32_t bits);

}  // namespace zelk::core
