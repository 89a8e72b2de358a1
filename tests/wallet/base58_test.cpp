/*
 * Checks Base58Encode and Base58Decode against fixed vectors in both directions, the refusal of
 * every character outside the alphabet with one fixed message, and a long round trip. Leading zero
 * bytes map one to one onto leading '1' characters, as the "000001" to "112" vector shows.
 */
#include <gtest/gtest.h>

#include "base/hex.h"
#include "wallet/base58.h"

namespace zelk::wallet {
namespace {

// Dereferences without a check; every input here is valid hex.
base::Bytes FromHex(std::string_view hex) { return *base::HexDecode(hex); }

// Bitcoin's published Base58 vectors plus the leading-zero cases.
TEST(Base58, KnownVectorsBothWays) {
  struct Case {
    std::string hex, text;
  } cases[] = {
      {"", ""},
      {"000001", "112"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(FromHex(c.hex)), c.text) << c.hex;
    auto decoded = Base58Decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(base::HexEncode(*decoded), c.hex) << c.text;
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  // std::string("2g\0", 3) keeps the NUL byte, which a plain literal would cut off.
  const std::string bad[] = {"0",      "O",       "I",           "l",  "abc0",
                             "2g+",    " 2g",     "2g\n",        "-1", "\xc3\xa9",
                             "2\xffg", std::string("2g\0", 3), "a3g\xe2\x80\x8bV"};
  for (const auto& text : bad) {
    auto r = Base58Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "wallet: invalid base58 character") << text;
  }
}

TEST(Base58, LongInputRoundTrips) {
  // Large enough to take GMP's subquadratic conversion paths.
  base::Bytes data(20000);
  uint32_t x = 12345;
  for (auto& b : data) {
    // A fixed-seed linear congruential step, so the 20000 bytes are the same on each run.
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  data[0] = data[1] = data[2] = 0;
  // Three zero bytes give exactly three leading '1's; 0x80 makes the next byte nonzero, so the
  // fourth character cannot be '1'.
  data[3] = 0x80;
  std::string text = Base58Encode(data);
  EXPECT_EQ(text.substr(0, 3), "111");
  EXPECT_NE(text[3], '1');
  auto back = Base58Decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace zelk::wallet
