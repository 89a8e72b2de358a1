// Conversions between GMP integers and unsigned big-endian byte strings, as used for keys,
// hashes, proof-of-work targets and chain work.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <optional>

#include "base/bytes.h"

namespace zelk::base {

// The unsigned big-endian integer that `bytes` spells; no bytes give 0.
mpz_class BigFromBytes(ByteView bytes);

// Minimal big-endian bytes of |n| (no leading zero byte; no bytes at all for 0).
Bytes BigToBytes(const mpz_class& n);

// n as exactly `width` big-endian bytes, left-padded with zeros; nullopt when n is negative
// or needs more than `width` bytes.
std::optional<Bytes> BigToFixedBytes(const mpz_class& n, size_t width);

// 32-byte forms for hashes and targets.
inline mpz_class BigFromHash32(const Hash32& h) { return BigFromBytes(ByteView(h)); }
std::optional<Hash32> BigToHash32(const mpz_class& n);

}  // namespace zelk::base
