/*
 * Checks the SHA-256 pieces behind header hashing. The compression functions are checked on
 * standard vectors and, where the CPU has SHA extensions, against each other, including the
 * two-lane form. HeaderHasher is checked against DoubleSha256 of the header with the nonce written
 * in. HashMeetsTarget is checked as a big-endian 256-bit comparison, and Search as returning the
 * earliest nonce in stride order whose hash does not exceed the target. The search tests run once
 * per implementation the CPU supports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/header_hasher.h"
#include "base/hex.h"
#include "base/sha256_compress.h"

namespace zelk::base {
namespace {

using Header = std::array<uint8_t, kHeaderSize>;

// The portable implementation is always tested; kShaNi is added only when the CPU reports SHA
// extensions.
std::vector<Sha256Impl> AvailableImpls() {
  std::vector<Sha256Impl> impls{Sha256Impl::kPortable};
  if (Sha256HasShaNi()) impls.push_back(Sha256Impl::kShaNi);
  return impls;
}

using CompressFn = void (*)(Sha256State&, const Sha256Block&);
std::vector<CompressFn> AvailableCompressions() {
  std::vector<CompressFn> fns{Sha256CompressPortable};
  if (Sha256HasShaNi()) fns.push_back(Sha256CompressShaNi);
  return fns;
}

// Hashes a message that is already padded to whole blocks.
std::string Digest(CompressFn compress, const std::vector<uint8_t>& padded) {
  // The initial state is compressed once per 64-byte block, so the input must already be padded.
  Sha256State state = kSha256Initial;
  for (size_t i = 0; i < padded.size(); i += 64) compress(state, Sha256LoadBlock(&padded[i]));
  Hash32 out;
  Sha256StoreState(state, out.data());
  return HexEncode(out);
}

// Standard SHA-256 padding: 0x80, then zeros until the length is 56 mod 64, then the bit length as
// 8 big-endian bytes. "abc" becomes 3 + 1 + 52 + 8 = 64 bytes (one block); the 56-byte vector
// reaches 57 and so pads to 120 + 8 = 128 bytes (two blocks).
std::vector<uint8_t> Pad(const std::string& message) {
  std::vector<uint8_t> out(message.begin(), message.end());
  out.push_back(0x80);
  while (out.size() % 64 != 56) out.push_back(0);
  uint64_t bits = message.size() * 8;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}

// Writes the nonce big-endian at kHeaderNonceOffset, overwriting whatever those 8 bytes held.
Header WithNonce(Header h, uint64_t nonce) {
  for (int i = 0; i < 8; ++i) {
    h[kHeaderNonceOffset + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  }
  return h;
}

// Bad hex or a wrong length is reported without aborting, and an all-zero hash is returned.
Hash32 FromHex(const std::string& text) {
  auto bytes = HexDecode(text);
  EXPECT_TRUE(bytes.has_value() && bytes->size() == 32) << text;
  Hash32 h{};
  if (bytes && bytes->size() == 32) std::memcpy(h.data(), bytes->data(), 32);
  return h;
}

TEST(Sha256Compress, Fips180Vectors) {
  // FIPS 180-4 examples: "abc" (one block) and the 448-bit message (two blocks).
  for (CompressFn compress : AvailableCompressions()) {
    EXPECT_EQ(Digest(compress, Pad("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Digest(compress, Pad("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }
}

// Random states and blocks are compared against the portable code. The second block differs by one
// flipped bit, so the two-lane call must keep its lanes apart and cannot just return the same
// result twice.
TEST(Sha256Compress, ShaNiMatchesPortableOnRandomStates) {
  if (!Sha256HasShaNi()) GTEST_SKIP() << "CPU has no SHA extensions";
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Sha256State state;
    Sha256Block block;
    for (auto& v : state) v = rng();
    for (auto& v : block) v = rng();
    Sha256Block other = block;
    other[i % 16] ^= 1u << (i % 32);
    Sha256State a = state, b = state, a2 = state, b2 = state;
    Sha256CompressPortable(a, block);
    Sha256CompressPortable(a2, other);
    Sha256CompressShaNi(b, block);
    ASSERT_EQ(a, b) << "case " << i;
    // b was changed by the single-lane call, so it is reset before the two-lane run.
    b = state;
    Sha256CompressShaNiX2(b, block, b2, other);
    ASSERT_EQ(a, b) << "two lanes, case " << i;
    ASSERT_EQ(a2, b2) << "two lanes, case " << i;
  }
}

TEST(HeaderHasher, MatchesOpenSslDoubleSha256) {
  std::mt19937_64 rng(42);
  for (Sha256Impl impl : AvailableImpls()) {
    for (int h = 0; h < 40; ++h) {
      Header header;
      for (auto& b : header) b = static_cast<uint8_t>(rng());
      HeaderHasher hasher(header, impl);
      ASSERT_EQ(hasher.impl(), impl);
      // Nonces at both ends of the range and with distinct bytes in each position catch a wrong
      // byte order in how the nonce is written.
      std::vector<uint64_t> nonces{0, 1, UINT64_MAX, 0x0102030405060708, 1ull << 32};
      for (int n = 0; n < 20; ++n) nonces.push_back(rng());
      for (uint64_t nonce : nonces) {
        ASSERT_EQ(hasher.Hash(nonce), DoubleSha256(ByteView(WithNonce(header, nonce))))
            << "header " << h << " nonce " << nonce;
      }
    }
  }
}

// The header passed in already holds a different nonce, and the hash must depend only on the nonce
// given to Hash.
TEST(HeaderHasher, IgnoresNonceBytesOfGivenHeader) {
  Header header{};
  header[0] = 1;
  Header stale = WithNonce(header, 0xdeadbeefcafef00d);
  for (Sha256Impl impl : AvailableImpls()) {
    EXPECT_EQ(HeaderHasher(stale, impl).Hash(5), DoubleSha256(ByteView(WithNonce(header, 5))));
  }
}

// The hash meets the target when it is numerically less than or equal, reading bytes
// most-significant first, so the first differing byte decides.
TEST(HashMeetsTarget, ComparesAsBigEndianNumbers) {
  const std::string zeros(62, '0');
  struct Case {
    std::string hash, target;
    bool meets;
  } cases[] = {
      {zeros + "ab", zeros + "ab", true},                                     // equal passes
      {zeros + "ab", zeros + "aa", false},                                    // one above
      {zeros + "aa", zeros + "ab", true},                                     // one below
      {std::string(60, '0') + "0100", std::string(60, '0') + "00ff", false},  // 256 > 255
      {"01" + std::string(62, 'f'), "02" + zeros, true},                      // top byte decides
      {"02" + zeros, "01" + std::string(62, 'f'), false},
      {std::string(64, 'f'), std::string(64, 'f'), true},
      {"00" + zeros, "00" + zeros, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashMeetsTarget(FromHex(c.hash), FromHex(c.target)), c.meets)
        << c.hash << " vs " << c.target;
  }
}

// Fixture with a fixed header (byte i is i * 37 + 11, truncated to a byte) and an OpenSSL
// reference for any nonce.
class HeaderSearch : public ::testing::TestWithParam<Sha256Impl> {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < header_.size(); ++i) header_[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  Hash32 Expected(uint64_t nonce) const {
    return DoubleSha256(ByteView(WithNonce(header_, nonce)));
  }

  // The first nonce of the sequence that meets target, found with OpenSSL and a byte compare.
  std::optional<uint64_t> BruteForce(uint64_t start, uint64_t count, uint64_t stride,
                                     const Hash32& target) const {
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t nonce = start + i * stride;
      // A byte compare of big-endian values orders them like numbers, so memcmp <= 0 means hash <=
      // target.
      if (std::memcmp(Expected(nonce).data(), target.data(), 32) <= 0) return nonce;
    }
    return std::nullopt;
  }

  Header header_;
};

// Start 1000 with stride 3 tests nonces 1000, 1003 and so on; each picked target is met by its own
// nonce, so the brute-force answer exists and is no later than it.
TEST_P(HeaderSearch, FindsFirstNonceInStrideOrder) {
  HeaderHasher hasher(header_, GetParam());
  const uint64_t start = 1000, count = 64, stride = 3;
  // Targets taken from hashes in the sequence: each is met by that nonce (equal) and maybe an
  // earlier one; the search must report the earliest.
  for (uint64_t pick : {0, 5, 31, 63}) {
    Hash32 target = Expected(start + pick * stride);
    auto want = BruteForce(start, count, stride, target);
    ASSERT_TRUE(want.has_value());
    auto hit = hasher.Search(start, count, stride, target);
    ASSERT_TRUE(hit.has_value()) << pick;
    EXPECT_EQ(hit->nonce, *want) << pick;
    EXPECT_EQ(hit->hash, Expected(*want)) << pick;
    EXPECT_LE(*want, start + pick * stride);
  }
}

TEST_P(HeaderSearch, HitOnLastNonceTried) {
  // With the smallest hash of a run as target, only that nonce meets it: a search that ends on
  // it finds it (as the lone last nonce or the second of a pair), one nonce shorter finds none.
  HeaderHasher hasher(header_, GetParam());
  for (uint64_t start : {0, 1, 2, 3, 50, 51}) {
    // best is the index of the smallest hash among start .. start + 8; the strict < keeps the
    // earliest on a tie.
    uint64_t best = 0;
    for (uint64_t i = 1; i < 9; ++i) {
      if (Expected(start + i) < Expected(start + best)) best = i;
    }
    Hash32 target = Expected(start + best);
    // A count of best + 1 makes the target nonce the last one tried; a count of best stops just
    // before it.
    auto hit = hasher.Search(start, best + 1, 1, target);
    ASSERT_TRUE(hit.has_value()) << start;
    EXPECT_EQ(hit->nonce, start + best);
    EXPECT_FALSE(hasher.Search(start, best, 1, target).has_value()) << start;
  }
}

TEST_P(HeaderSearch, EqualToTargetPassesOneBelowFails) {
  HeaderHasher hasher(header_, GetParam());
  Hash32 target = Expected(77);
  auto hit = hasher.Search(77, 1, 1, target);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->nonce, 77u);
  EXPECT_EQ(hit->hash, target);
  // target - 1 as a 256-bit number.
  Hash32 below = target;
  // Subtracts one from the 256-bit big-endian value: the last byte is decremented, and the loop
  // moves left only while a byte was zero and wrapped to 0xff.
  for (int i = 31; i >= 0 && below[i]-- == 0; --i) {
  }
  EXPECT_FALSE(hasher.Search(77, 1, 1, below).has_value());
}

TEST_P(HeaderSearch, EdgeRanges) {
  HeaderHasher hasher(header_, GetParam());
  Hash32 all_ff;
  all_ff.fill(0xff);
  Hash32 zero{};
  // A count of zero returns nothing even with a target every hash meets; an all-zero target is met
  // by no hash in practice.
  EXPECT_FALSE(hasher.Search(0, 0, 1, all_ff).has_value());  // nothing to try
  EXPECT_FALSE(hasher.Search(0, 500, 1, zero).has_value());  // unreachable target
  auto first = hasher.Search(12345, 10, 1, all_ff);          // any hash meets the top
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->nonce, 12345u);

  // Nonces wrap past UINT64_MAX: UINT64_MAX - 1, UINT64_MAX, 0, 1.
  Hash32 target = Expected(1);
  // Nonce arithmetic wraps modulo 2^64, so the four nonces tried are UINT64_MAX - 1, UINT64_MAX, 0
  // and 1, and nonce 1 is among them.
  auto want = BruteForce(UINT64_MAX - 1, 4, 1, target);
  auto hit = hasher.Search(UINT64_MAX - 1, 4, 1, target);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->nonce, *want);
  EXPECT_EQ(hit->hash, Expected(hit->nonce));
}

INSTANTIATE_TEST_SUITE_P(Impls, HeaderSearch, ::testing::ValuesIn(AvailableImpls()),
                         [](const auto& info) {
                           // Gives each instantiation a readable test name rather than an index.
                           return info.param == Sha256Impl::kShaNi ? "ShaNi" : "Portable";
                         });

}  // namespace
}  // namespace zelk::base
