/*
 * Tests float-to-text formatting against expected strings worked out to match Go: shortest
 * round-trip form, fixed precision, exponent form and JSON numbers, including negative zero, NaN,
 * infinities and the smallest and largest doubles.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/gofmt.h"

namespace zelk::base {
namespace {

// Expected texts follow Go's strconv.FormatFloat, worked out from its documented rules
// (shortest digits that read back; 'g' switches to an exponent when exp < -4 || exp >= 6).
TEST(GoFloat, FormatFloatGIsPercentV) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {50, "50"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456.7, "123456.7"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1e-7, "1e-07"},
      {-2.5e-5, "-2.5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.in), c.out) << c.out;
}

TEST(GoFloat, FormatFloatFixed) {
  // A precision of -1 asks for the fewest digits that read back, written without an exponent, as
  // 1e21 and 1e-7 show.
  struct Case {
    double in;
    int prec;
    const char* out;
  } cases[] = {
      {1234.5678, 2, "1234.57"},
      {0, 2, "0.00"},
      {-0.001, 2, "-0.00"},
      {1.005, 2, "1.00"},  // 1.005 is just below 1.005 in binary
      {0.125, 2, "0.12"},  // exact tie: half to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {12.0, 2, "12.00"},
      {1e22, 2, "10000000000000000000000.00"},
      {0.1, 20, "0.10000000000000000555"},
      {1e21, -1, "1000000000000000000000"},
      {1e-7, -1, "0.0000001"},
      {-1.25, -1, "-1.25"},
      {std::nan(""), 2, "NaN"},
      {-INFINITY, 2, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatF(c.in, c.prec), c.out) << c.out;
}

TEST(GoFloat, FormatFloatExponentAndJson) {
  // The exponent form uses the shortest digits and a signed exponent of at least two digits: 1.5
  // gives 1.5e+00, while 1e-100 keeps all three.
  EXPECT_EQ(FormatFloatE(0), "0e+00");
  EXPECT_EQ(FormatFloatE(1.5), "1.5e+00");
  EXPECT_EQ(FormatFloatE(1e21), "1e+21");
  EXPECT_EQ(FormatFloatE(-1e-100), "-1e-100");
  EXPECT_EQ(FormatFloatE(123456789), "1.23456789e+08");

  // JSON numbers use an exponent below 1e-6 and from 1e21 up, with the exponent unpadded: 1e-7
  // rather than 1e-07, while 0.000001 and the largest value below 1e21 stay plain.
  EXPECT_EQ(FormatFloatJson(1e-7), "1e-7");
  EXPECT_EQ(FormatFloatJson(1e-10), "1e-10");
  EXPECT_EQ(FormatFloatJson(0.000001), "0.000001");
  EXPECT_EQ(FormatFloatJson(1e21), "1e+21");
  EXPECT_EQ(FormatFloatJson(999999999999999900000.0), "999999999999999900000");
}

}  // namespace
}  // namespace zelk::base
