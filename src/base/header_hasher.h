// Proof-of-work hashing of a 96-byte block header with a cached midstate: the first 64 bytes
// never change while a miner varies the nonce, so each nonce costs two compressions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/sha256_compress.h"

namespace zelk::base {

inline constexpr size_t kHeaderSize = 96;
// The nonce is the header's last 8 bytes, big-endian.
inline constexpr size_t kHeaderNonceOffset = 88;

enum class Sha256Impl { kAuto, kPortable, kShaNi };

// True when hash, read as a 256-bit big-endian number, is at most target.
bool HashMeetsTarget(const Hash32& hash, const Hash32& target);

struct NonceHit {
  uint64_t nonce;
  Hash32 hash;
};

class HeaderHasher {
 public:
  // kAuto and kShaNi use the SHA extensions when the CPU has them and plain C++ otherwise;
  // kPortable always uses plain C++. The header's own nonce bytes are ignored.
  explicit HeaderHasher(std::span<const uint8_t, kHeaderSize> header,
                        Sha256Impl impl = Sha256Impl::kAuto);

  // The implementation in use: kPortable or kShaNi.
  Sha256Impl impl() const { return impl_; }

  // SHA-256(SHA-256(header with nonce written big-endian at bytes 88..95)).
  Hash32 Hash(uint64_t nonce) const;

  // Tries `count` nonces start, start + stride, start + 2*stride, ... (wrapping past
  // UINT64_MAX) and returns the first whose hash meets target.
  std::optional<NonceHit> Search(uint64_t start, uint64_t count, uint64_t stride,
                                 const Hash32& target) const;

 private:
  using Compress = void (*)(Sha256State&, const Sha256Block&);
  using Compress2 = void (*)(Sha256State&, const Sha256Block&, Sha256State&, const Sha256Block&);

  // Chaining values of the final digests for N nonces (N is 1 or 2).
  template <int N>
  void Digests(const uint64_t (&nonces)[N], Sha256State (&out)[N]) const;

  Sha256Impl impl_;
  Compress compress_;
  Compress2 compress2_;
  Sha256State midstate_;
  Sha256Block tail_;  // bytes 64..95 plus padding; words 6 and 7 take the nonce
};

}  // namespace zelk::base
