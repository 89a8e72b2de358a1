#include <gtest/gtest.h>

#include <string>

#include "base/bigint.h"
#include "base/header_hasher.h"
#include "core/block.h"
#include "core/pow.h"

namespace zelk::core {
namespace {

// Expected values from a separate python3 script with its own big-integer arithmetic.
std::string Hex(const mpz_class& n) {
  return sgn(n) < 0 ? "-0x" + mpz_class(-n).get_str(16) : "0x" + n.get_str(16);
}

TEST(Pow, CompactExpansion) {
  struct Case {
    uint32_t bits;
    std::string value;
  };
  const std::string limit = "0xffff" + std::string(56, '0');
  const Case cases[] = {
      {0x1f00ffff, limit},
      {0x1d00ffff, "0xffff" + std::string(52, '0')},
      {0x1f80ffff, "-" + limit},
      {0x1f000000, "0x0"},
      {0x1f800000, "0x0"},  // a negative zero stays zero
      {0x2000ffff, "0xffff" + std::string(58, '0')},
      {0x03123456, "0x123456"},
      {0x02123456, "0x1234"},
      {0x01123456, "0x12"},
      {0x00123456, "0x0"},
      {0x04923456, "-0x12345600"},
      {0xff7fffff, "0x7fffff" + std::string(504, '0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(compactToBig(c.bits)), c.value) << std::hex << c.bits;
    EXPECT_EQ(TargetFromBits(c.bits), compactToBig(c.bits));
  }
  EXPECT_EQ(Hex(powLimit()), limit);
}

TEST(Pow, Compaction) {
  struct Case {
    std::string value;
    uint32_t bits;
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 0x01010000},
      {"80", 0x02008000},
      {"7fffff", 0x037fffff},
      {"800000", 0x04008000},
      {"1234", 0x02123400},
      {"12345678", 0x04123456},
      {"ffff" + std::string(56, '0'), 0x1f00ffff},
      {"8" + std::string(63, '0'), 0x21008000},
  };
  for (const Case& c : cases) EXPECT_EQ(bigToCompact(mpz_class(c.value, 16)), c.bits) << c.value;
  EXPECT_EQ(bigToCompact(mpz_class(-5)), 0u);
}

TEST(Pow, HashMeetsTargetIncludesEquality) {
  base::Hash32 hash{};
  hash[3] = 0xff;  // 0x000000ff00...: below the easiest target
  EXPECT_TRUE(HashMeetsTarget(hash, 0x1f00ffff));
  // Exactly the expansion of 0x1d00ffff: 0x00000000ffff followed by zeros.
  base::Hash32 equal{};
  equal[4] = 0xff;
  equal[5] = 0xff;
  EXPECT_TRUE(HashMeetsTarget(equal, 0x1d00ffff));
  equal[31] = 1;
  EXPECT_FALSE(HashMeetsTarget(equal, 0x1d00ffff));
  EXPECT_FALSE(HashMeetsTarget(hash, 0x1f80ffff));
}

// Finds a nonce whose hash meets `search_bits` with the project's midstate hasher.
BlockHeader Mined(uint32_t header_bits, uint32_t search_bits) {
  BlockHeader h;
  h.version = 1;
  h.prev_hash = std::string(64, '0');
  h.merkle_root = std::string(62, 'a') + "bc";
  h.timestamp = 1700000000;
  h.height = 1;
  h.bits = header_bits;
  auto bytes = h.serialize();
  base::HeaderHasher hasher(bytes);
  auto target = *base::BigToHash32(compactToBig(search_bits));
  auto hit = hasher.Search(0, 1u << 26, 1, target);
  EXPECT_TRUE(hit);
  h.nonce = hit ? hit->nonce : 0;
  return h;
}

TEST(Pow, CheckProofOfWork) {
  BlockHeader good = Mined(0x1f00ffff, 0x1f00ffff);
  EXPECT_TRUE(CheckProofOfWork(good));
  EXPECT_TRUE(HashMeetsTarget(good.PoWHash(), good.bits));

  BlockHeader changed = good;
  changed.timestamp += 1;
  // The original nonce almost never meets the target for another header: search for one that
  // does not, so the test cannot pass by luck.
  while (HashMeetsTarget(changed.PoWHash(), changed.bits)) ++changed.nonce;
  EXPECT_FALSE(CheckProofOfWork(changed));

  for (uint32_t bits : {0x1f80ffffu, 0x1f000000u, 0x00000000u}) {
    BlockHeader h = good;
    h.bits = bits;
    EXPECT_FALSE(CheckProofOfWork(h)) << std::hex << bits;
  }
  // Easier than the limit: the hash meets the stated target but the header is refused.
  BlockHeader too_easy = Mined(0x2000ffff, 0x2000ffff);
  EXPECT_TRUE(HashMeetsTarget(too_easy.PoWHash(), 0x2000ffff));
  EXPECT_FALSE(CheckProofOfWork(too_easy));
}

TEST(Pow, NextBits) {
  struct Case {
    uint32_t prev;
    int64_t span;
    uint32_t next;
  };
  const Case cases[] = {
      {0x1f00ffff, 900, 0x1e7fff80},    // half the time: half the target
      {0x1f00ffff, 1800, 0x1f00ffff},
      {0x1f00ffff, 30000, 0x1f00ffff},  // capped at the limit
      {0x1d00ffff, 0, 0x1c3fffc0},      // clamped to 450 s
      {0x1d00ffff, -100, 0x1c3fffc0},
      {0x1d00ffff, 1, 0x1c3fffc0},
      {0x1d00ffff, 30000, 0x1d03fffc},  // clamped to 7200 s
      {0x1d00ffff, 7200, 0x1d03fffc},
      {0x1d00ffff, 1799, 0x1d00ffda},
      {0x1e0fffff, 1234, 0x1e0af808},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextBits(c.prev, c.span, kTargetTimespan), c.next) << std::hex << c.prev << " " << std::dec
                                                                 << c.span;
  }
  // Degenerate target timespans change nothing instead of dividing by zero or overflowing.
  EXPECT_EQ(NextBits(0x1d00ffff, 100, 0), 0x1d00ffffu);
  EXPECT_EQ(NextBits(0x1d00ffff, 100, -5), 0x1d00ffffu);
  // Four times this timespan does not fit in 64 bits.
  const int64_t huge = 4'000'000'000'000'000'000;
  EXPECT_EQ(NextBits(0x1d00ffff, INT64_MAX, huge), 0x1d024e49u);
  EXPECT_EQ(NextBits(0x1d00ffff, INT64_MIN, huge), 0x1c3fffc0u);
}

TEST(Pow, BlockWork) {
  struct Case {
    uint32_t bits;
    const char* work;
  };
  const Case cases[] = {
      {0x1f00ffff, "65537"},
      {0x1d00ffff, "4295032833"},
      {0x1f80ffff, "0"},
      {0x1f000000, "0"},
      {0x2000ffff, "256"},
      {0x01010000, "57896044618658097711785492504343953926634992332820282019728792003956564819968"},
  };
  for (const Case& c : cases) EXPECT_EQ(blockWork(c.bits).get_str(), c.work) << std::hex << c.bits;
}

}  // namespace
}  // namespace zelk::core
