#include "market/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zelk::market {
namespace {

struct DecimalCase {
  std::string text;
  std::optional<uint64_t> want;  // nullopt: refused
};

TEST(ParseDecimal, Table) {
  const DecimalCase cases[] = {
      {"100", 10'000'000'000},
      {"0.10", 10'000'000},
      {" 2.5\t\n", 250'000'000},
      {"\u00a02.5\u2003", 250'000'000},  // Unicode white space is trimmed too
      {"0.00000001", 1},
      {"1.", 100'000'000},
      {"0", 0},
      {"0.0", 0},
      {"007.5", 750'000'000},
      {"12.34567890", 1'234'567'890},
      {".5", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"1,5", std::nullopt},
      {"1_000", std::nullopt},
      {"0.123456789", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.-5", std::nullopt},
      {"1.+5", std::nullopt},
      {"1 .5", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"\xff", std::nullopt},
      // The largest count of hundred-millionths 64 bits hold, and the first values past it:
      // a whole part one above, a fraction one unit above, a whole part that only fits 64
      // bits before scaling, and one that does not fit at all. None may wrap to a small price.
      {"184467440737.09551615", UINT64_MAX},
      {"184467440737", 18'446'744'073'700'000'000u},
      {"184467440738", std::nullopt},
      {"184467440737.09551616", std::nullopt},
      {"184467440737.1", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999999.5", std::nullopt},
  };
  for (const DecimalCase& c : cases) {
    base::Result<uint64_t> got = ParseDecimal(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << *got;
    }
  }
}

TEST(ParseDecimal, FailureTexts) {
  EXPECT_EQ(ParseDecimal("  ").error().message(), "empty");
  EXPECT_EQ(ParseDecimal("0.123456789").error().message(), "too many decimals");
  EXPECT_EQ(ParseDecimal("1.2.345678901").error().message(), "too many decimals");
}

TEST(Decimal, FormatsHundredMillionths) {
  EXPECT_EQ(dec(10'100'000), "0.10100000");
  EXPECT_EQ(dec(0), "0.00000000");
  EXPECT_EQ(dec(1), "0.00000001");
  EXPECT_EQ(dec(5'000'000'000), "50.00000000");
  EXPECT_EQ(dec(UINT64_MAX), "184467440737.09551615");
  // What dec writes reads back the same.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{123'456'789}, UINT64_MAX}) {
    EXPECT_EQ(ParseDecimal(dec(v)).value(), v);
  }
}

TEST(Decimal, FixedEightDecimalsCorrectlyRounded) {
  // Expected texts from Python's "%.8f", which rounds the exact binary value.
  EXPECT_EQ(fmtf(50), "50.00000000");
  EXPECT_EQ(fmtf(0), "0.00000000");
  EXPECT_EQ(fmtf(5.01), "5.01000000");
  EXPECT_EQ(fmtf(5e-9), "0.00000001");    // just above one half of the last digit
  EXPECT_EQ(fmtf(2.5e-8), "0.00000002");  // just below: rounds down
  EXPECT_EQ(fmtf(1e21), "1000000000000000000000.00000000");
  EXPECT_EQ(fmtf((9'900'000.0 - 10'100'000.0) / 10'100'000.0 * 100), "-1.98019802");
}

}  // namespace
}  // namespace zelk::market
