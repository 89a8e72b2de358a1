/*
 * Tests the command-line helpers for coin amounts and time. ParseAmount trims white space and
 * turns decimal coin text into a whole count of flux, where 1 coin is 100,000,000 flux.
 * FormatAmount turns flux back into text with eight decimals and the ticker. Timestamp is checked
 * against the system real-time clock.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "cli/amount.h"

namespace zelk::cli {
namespace {

// Accepted forms include a trailing dot, leading zeros and up to eight decimals. The largest
// value, "184467440737.09551615", is 184467440737 × 10^8 + 9551615, which exactly fills
// UINT64_MAX.
TEST(ParseAmount, Accepts) {
  struct Case {
    std::string in;
    // The expected flux count is the whole part times 10^8 plus the scaled fraction, so "12.5"
    // gives 1,200,000,000 + 50,000,000.
    uint64_t flux;
  } cases[] = {
      {"12.5", 1'250'000'000},
      {" 0.00000001 ", 1},
      {"5.", 500'000'000},
      {"0", 0},
      {"0.", 0},
      {"007.1", 710'000'000},
      {"1.00000000", 100'000'000},
      {"\t\n\v\f\r 3 \r\n", 300'000'000},
      {"\xc2\xa0\xe3\x80\x80" "2\xe2\x80\x83\xc2\x85", 200'000'000},  // Unicode white space is trimmed too
      {"184467440737.09551615", UINT64_MAX},
      {"00000000000000000000000000001", 100'000'000},
  };
  for (const auto& c : cases) {
    auto r = ParseAmount(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.flux) << c.in;
  }
}

// Blank input is reported as "" because the message quotes the trimmed text. The decimal-places
// message appears only once the whole part is valid. Anything one flux past UINT64_MAX is refused,
// not wrapped.
TEST(ParseAmount, Refuses) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {".5", R"(invalid amount ".5")"},
      {"", R"(invalid amount "")"},
      {"   ", R"(invalid amount "")"},
      {"-1", R"(invalid amount "-1")"},
      {"+1", R"(invalid amount "+1")"},
      {"1,5", R"(invalid amount "1,5")"},
      {"1e3", R"(invalid amount "1e3")"},
      {" 1.5e3 ", R"(invalid amount "1.5e3")"},  // shows the trimmed text
      {"1..5", R"(invalid amount "1..5")"},
      {"1.-5", R"(invalid amount "1.-5")"},
      {"1. 5", R"(invalid amount "1. 5")"},
      {"1 000", R"(invalid amount "1 000")"},
      {"\xff", R"(invalid amount "\xff")"},
      {"1\u200b", R"(invalid amount "1\u200b")"},  // zero-width space is not white space
      {"x.123456789", R"(invalid amount "x.123456789")"},  // whole part is checked first
      {"1.123456789", "amount has more than 8 decimal places"},
      {"1.abcdefghi", "amount has more than 8 decimal places"},
      {"184467440737.09551616", R"(invalid amount "184467440737.09551616")"},
      {"184467440738", R"(invalid amount "184467440738")"},
      {"18446744073709551615", R"(invalid amount "18446744073709551615")"},
      {"123456789012345678901", R"(invalid amount "123456789012345678901")"},
  };
  for (const auto& c : cases) {
    auto r = ParseAmount(c.in);
    // The streamed *r is evaluated only when the assertion fails, which is exactly when r holds a
    // value to print.
    ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

TEST(FormatAmount, CoinsAndEightDecimals) {
  struct Case {
    uint64_t flux;
    std::string text;
  } cases[] = {
      {0, "0.00000000 ZELK"},
      {1, "0.00000001 ZELK"},
      {123'456'789, "1.23456789 ZELK"},
      {5'000'000'000, "50.00000000 ZELK"},
      {UINT64_MAX, "184467440737.09551615 ZELK"},
  };
  // For example, 123,456,789 flux splits into 1 whole coin and 23,456,789 flux, giving
  // "1.23456789".
  for (const auto& c : cases) EXPECT_EQ(FormatAmount(c.flux), c.text);
}

TEST(Timestamp, IsTheCurrentUnixSecond) {
  // time() reads a coarse clock that may still show the last second: read the fine one.
  auto unix_second = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  };
  // Reading the clock before and after the call gives before ≤ now ≤ after, even when a second
  // boundary falls in between.
  int64_t before = unix_second();
  int64_t now = Timestamp();
  int64_t after = unix_second();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace zelk::cli
