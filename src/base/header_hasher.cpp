/*
 * Hashes block headers for proof of work. The constructor compresses the first 64 header bytes
 * once into a midstate and builds the padded second block. Digests writes nonces into copies of
 * that block and runs the two remaining compressions for one or two nonces, and Hash and Search
 * build on it.
 */
#include "base/header_hasher.h"

#include <algorithm>

namespace zelk::base {
namespace {

void CompressPortableX2(Sha256State& state0, const Sha256Block& block0, Sha256State& state1,
                        const Sha256Block& block1) {
  Sha256CompressPortable(state0, block0);
  Sha256CompressPortable(state1, block1);
}

}  // namespace

bool HashMeetsTarget(const Hash32& hash, const Hash32& target) {
  // lexicographical_compare is false for equal arrays, so a hash equal to the target meets it.
  return !std::lexicographical_compare(target.begin(), target.end(), hash.begin(), hash.end());
}

HeaderHasher::HeaderHasher(std::span<const uint8_t, kHeaderSize> header, Sha256Impl impl) {
  // kShaNi behaves like kAuto: without CPU support it falls back to the portable code.
  const bool shani = impl != Sha256Impl::kPortable && Sha256HasShaNi();
  impl_ = shani ? Sha256Impl::kShaNi : Sha256Impl::kPortable;
  compress_ = shani ? Sha256CompressShaNi : Sha256CompressPortable;
  compress2_ = shani ? Sha256CompressShaNiX2 : CompressPortableX2;

  midstate_ = kSha256Initial;
  compress_(midstate_, Sha256LoadBlock(header.data()));

  // The second block: the last 32 header bytes, the 0x80 marker, zeros, the bit length 768.
  uint8_t last[64] = {};
  std::copy_n(header.data() + 64, 32, last);
  last[32] = 0x80;
  tail_ = Sha256LoadBlock(last);
  // Word 15 holds the message length in bits, 96 * 8 = 768; word 14 stays zero.
  tail_[15] = kHeaderSize * 8;
}

template <int N>
void HeaderHasher::Digests(const uint64_t (&nonces)[N], Sha256State (&out)[N]) const {
  Sha256Block blocks[N];
  Sha256State first[N];
  for (int l = 0; l < N; ++l) {
    blocks[l] = tail_;
    // Block bytes 24..31 are header bytes 88..95: word 6 takes the nonce's high half and word 7
    // its low half.
    blocks[l][6] = static_cast<uint32_t>(nonces[l] >> 32);
    blocks[l][7] = static_cast<uint32_t>(nonces[l]);
    first[l] = midstate_;
  }
  if constexpr (N == 1) {
    compress_(first[0], blocks[0]);
  } else {
    compress2_(first[0], blocks[0], first[1], blocks[1]);
  }

  // Each 32-byte first digest fills one block with its padding and bit length 256.
  for (int l = 0; l < N; ++l) {
    blocks[l] = {};
    std::copy(first[l].begin(), first[l].end(), blocks[l].begin());
    blocks[l][8] = 0x80000000;
    blocks[l][15] = 256;
    out[l] = kSha256Initial;
  }
  if constexpr (N == 1) {
    compress_(out[0], blocks[0]);
  } else {
    compress2_(out[0], blocks[0], out[1], blocks[1]);
  }
}

Hash32 HeaderHasher::Hash(uint64_t nonce) const {
  Sha256State digest[1];
  Digests<1>({nonce}, digest);
  Hash32 hash;
  Sha256StoreState(digest[0], hash.data());
  return hash;
}

std::optional<NonceHit> HeaderHasher::Search(uint64_t start, uint64_t count, uint64_t stride,
                                             const Hash32& target) const {
  // Most nonces fail on the top 32 bits alone, before any bytes are written.
  const uint32_t top =
      uint32_t{target[0]} << 24 | uint32_t{target[1]} << 16 | uint32_t{target[2]} << 8 | target[3];
  auto check = [&](uint64_t nonce, const Sha256State& digest) -> std::optional<NonceHit> {
    // digest[0] is the hash's leading word. A value above the target's first four bytes cannot
    // meet it, while an equal value falls through to the full compare.
    if (digest[0] > top) return std::nullopt;
    NonceHit hit{nonce, {}};
    Sha256StoreState(digest, hit.hash.data());
    if (!HashMeetsTarget(hit.hash, target)) return std::nullopt;
    return hit;
  };
  // Nonces go in pairs, checked in order, so the first hit is still the earliest one.
  uint64_t i = 0;
  // Written as i + 1 < count so that no sum overflows. Count 5 runs pairs at i = 0 and 2, then the
  // single nonce at i = 4; count 0 returns nullopt.
  for (; i + 1 < count; i += 2) {
    const uint64_t nonce = start + i * stride;
    Sha256State digests[2];
    Digests<2>({nonce, nonce + stride}, digests);
    if (auto hit = check(nonce, digests[0])) return hit;
    if (auto hit = check(nonce + stride, digests[1])) return hit;
  }
  if (i < count) {
    const uint64_t nonce = start + i * stride;
    Sha256State digest[1];
    Digests<1>({nonce}, digest);
    return check(nonce, digest[0]);
  }
  return std::nullopt;
}

}  // namespace zelk::base
