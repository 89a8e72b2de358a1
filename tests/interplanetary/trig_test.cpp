#include "interplanetary/trig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zelk::interplanetary {
namespace {

// The long double (64-bit mantissa) functions of the C library serve as the reference here
// only; the consensus code never calls them.
long double UlpOf(long double exact) {
  int e = 0;
  std::frexp(exact, &e);  // exact = m * 2^e, 0.5 <= |m| < 1
  return std::ldexp(1.0L, std::max(e - 53, -1074));
}

double UlpError(double got, long double exact) {
  return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / UlpOf(exact));
}

std::vector<double> TableArguments() {
  std::vector<double> xs = {0.0,    0x1p-1074, 0x1p-1022, 1e-300, 1e-9,  0x1p-27, 0x1p-28,
                            0x1p-26, 1e-5,     0.1,       0.5,    1.0,   2.0,     3.0,
                            10.0,    100.0,    1000.0,    7629.9, 1e4,   1e5,     823549.6,
                            1e6,     0x1p20};
  // Neighbours of pi/4, where the kernels hand over to the reduction.
  const double pio4 = 0x1.921fb54442d18p-1;
  for (double x = pio4, i = 0; i < 3; ++i) {
    xs.push_back(x);
    xs.push_back(std::nextafter(x, 0.0));
    x = std::nextafter(x, 1.0);
  }
  // The doubles nearest to multiples of pi/2 (severe cancellation) and their neighbours.
  for (long double k : {1.0L, 2.0L, 3.0L, 4.0L, 5.0L, 6.0L, 7.0L, 8.0L, 100.0L, 1000.0L, 4856.0L,
                        4857.0L, 65536.0L, 667544.0L}) {
    const double m = static_cast<double>(k * 1.5707963267948966192313216916397514L);
    xs.push_back(m);
    xs.push_back(std::nextafter(m, 0.0));
    xs.push_back(std::nextafter(m, 1e9));
  }
  // The doubles below 2^20 closest (relatively) to a multiple of pi/2, found by a search with
  // 160-bit pi: their remainders need all three parts of the reduction.
  xs.push_back(0x1.39c6fd67805a7p+19);  // 409102 pi/2, remainder ~8.9e-17
  xs.push_back(0x1.39c6fd67805a7p+18);
  xs.push_back(0x1.a9adcc7f96cf0p+19);
  xs.push_back(0x1.93c05c9ed3cbcp+18);
  xs.push_back(355.0);
  const size_t n = xs.size();
  for (size_t i = 0; i < n; ++i) xs.push_back(-xs[i]);
  return xs;
}

TEST(Trig, WithinOneUlpOnTable) {
  for (double x : TableArguments()) {
    EXPECT_LE(UlpError(Sin(x), sinl(x)), 1.0) << "sin " << std::hexfloat << x;
    EXPECT_LE(UlpError(Cos(x), cosl(x)), 1.0) << "cos " << std::hexfloat << x;
  }
}

TEST(Trig, WithinOneUlpOverModelRange) {
  // A deterministic sweep over the angles the orbit model can produce, and beyond.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  double worst_sin = 0, worst_cos = 0;
  for (int i = 0; i < 100000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double unit = static_cast<double>(state >> 11) * 0x1p-53;  // [0, 1)
    const double limit = i % 4 == 0 ? 10.0 : i % 4 == 1 ? 8000.0 : i % 4 == 2 ? 1e6 : 0.8;
    const double x = (2 * unit - 1) * limit;
    worst_sin = std::max(worst_sin, UlpError(Sin(x), sinl(x)));
    worst_cos = std::max(worst_cos, UlpError(Cos(x), cosl(x)));
  }
  EXPECT_LE(worst_sin, 1.0);
  EXPECT_LE(worst_cos, 1.0);
}

TEST(Trig, ExactValuesAndSymmetry) {
  EXPECT_EQ(std::bit_cast<uint64_t>(Sin(0.0)), std::bit_cast<uint64_t>(0.0));
  EXPECT_EQ(std::bit_cast<uint64_t>(Sin(-0.0)), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(Cos(0.0), 1.0);
  EXPECT_EQ(Cos(-0.0), 1.0);
  EXPECT_EQ(Sin(1e-9), 1e-9);
  for (double x : TableArguments()) {
    EXPECT_EQ(Sin(-x), -Sin(x)) << x;
    EXPECT_EQ(Cos(-x), Cos(x)) << x;
  }
}

TEST(Trig, CorrectlyRoundedAtModelAngles) {
  // Angles of Earth and Mars at J2000; sine and cosine rounded from 200-bit values (mpmath).
  struct Case {
    double x, sin, cos;
  } cases[] = {
      {1.7534336883759651, 0.9833681059696135, -0.18162369933941683},
      {6.20383077114501, -0.07927127778457917, 0.9968530807086871},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sin(c.x), c.sin) << c.x;
    EXPECT_EQ(Cos(c.x), c.cos) << c.x;
  }
}

TEST(Trig, OutsideRangeIsNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {std::nextafter(kMaxTrigArgument, inf), -std::nextafter(kMaxTrigArgument, inf),
                   1e300, inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_TRUE(std::isnan(Sin(x))) << x;
    EXPECT_TRUE(std::isnan(Cos(x))) << x;
  }
  EXPECT_FALSE(std::isnan(Sin(kMaxTrigArgument)));
  EXPECT_FALSE(std::isnan(Cos(-kMaxTrigArgument)));
}

}  // namespace
}  // namespace zelk::interplanetary
