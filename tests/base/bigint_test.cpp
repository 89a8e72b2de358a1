/*
 * Tests conversion between GMP integers and big-endian byte strings: variable width with leading
 * zeros dropped, fixed width that refuses values too wide or negative, and the 32-byte hash form.
 */
#include <gtest/gtest.h>

#include "base/bigint.h"
#include "base/hex.h"

namespace zelk::base {
namespace {

Bytes FromHex(std::string_view hex) { return *HexDecode(hex); }

TEST(BigInt, BytesRoundTrip) {
  struct Case {
    std::string in, value, minimal;
  } cases[] = {
      {"", "0", ""},
      {"0000", "0", ""},
      {"01", "1", "01"},
      {"00ff", "255", "ff"},
      {"0100", "256", "0100"},
      {"0000000000000000000000010000000000000000", "18446744073709551616", "010000000000000000"},
  };
  // Leading zero bytes are ignored on read and never written, and zero encodes as no bytes; the
  // last case is 2^64, nine bytes once minimal.
  for (const auto& c : cases) {
    mpz_class n = BigFromBytes(FromHex(c.in));
    EXPECT_EQ(n.get_str(), c.value) << c.in;
    EXPECT_EQ(HexEncode(BigToBytes(n)), c.minimal) << c.in;
  }
}

TEST(BigInt, FixedWidth) {
  EXPECT_EQ(HexEncode(*BigToFixedBytes(mpz_class(0), 4)), "00000000");
  EXPECT_EQ(HexEncode(*BigToFixedBytes(mpz_class(0x1234), 4)), "00001234");
  EXPECT_EQ(HexEncode(*BigToFixedBytes(mpz_class(0xffffffffu), 4)), "ffffffff");
  // 4294967296 is 2^32, one past what four bytes hold.
  EXPECT_FALSE(BigToFixedBytes(mpz_class("4294967296"), 4).has_value());
  EXPECT_FALSE(BigToFixedBytes(mpz_class(-1), 4).has_value());
  // A width of zero holds only zero.
  EXPECT_TRUE(BigToFixedBytes(mpz_class(0), 0)->empty());
  EXPECT_FALSE(BigToFixedBytes(mpz_class(1), 0).has_value());
}

TEST(BigInt, Hash32) {
  // 2^256 - 1 fits; 2^256 does not. A typical target: 0x1d00ffff expanded.
  mpz_class max = (mpz_class(1) << 256) - 1;
  EXPECT_EQ(HexEncode(*BigToHash32(max)), std::string(64, 'f'));
  EXPECT_FALSE(BigToHash32(max + 1).has_value());
  EXPECT_FALSE(BigToHash32(mpz_class(-5)).has_value());
  // A shift of 208 bits puts 26 zero bytes after ffff, so 32 - 2 - 26 = 4 zero bytes come before
  // it.
  mpz_class target = mpz_class(0xffff) << 208;
  auto h = BigToHash32(target);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(HexEncode(*h), "00000000ffff0000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(BigFromHash32(*h), target);
  EXPECT_EQ(HexEncode(*BigToHash32(mpz_class(0))), std::string(64, '0'));
}

}  // namespace
}  // namespace zelk::base
