// Cody-Waite reduction by pi/2 in up to three 33-bit parts, then polynomial kernels on
// [-pi/4, pi/4]. The kernel coefficients are the well-known minimax fits from Sun's fdlibm
// (|error| <= 2^-58 on the interval); the reduction keeps the remainder as a head and a tail
// so that cancellation near multiples of pi/2 costs no accuracy.
#include "interplanetary/trig.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

// Every step below must round to double precision exactly once. x87 extended precision or a
// wider evaluation method would change the bits.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must be evaluated in double precision");
static_assert(std::numeric_limits<double>::is_iec559, "IEEE-754 doubles are required");

namespace zelk::interplanetary {
namespace {

// sin(x) ~ x + S1 x^3 + ... + S6 x^13
constexpr double kS1 = -0x1.5555555555549p-3;
constexpr double kS2 = 0x1.111111110f8a6p-7;
constexpr double kS3 = -0x1.a01a019c161d5p-13;
constexpr double kS4 = 0x1.71de357b1fe7dp-19;
constexpr double kS5 = -0x1.ae5e68a2b9cebp-26;
constexpr double kS6 = 0x1.5d93a5acfd57cp-33;

// cos(x) ~ 1 - x^2/2 + C1 x^4 + ... + C6 x^14
constexpr double kC1 = 0x1.555555555554cp-5;
constexpr double kC2 = -0x1.6c16c16c15177p-10;
constexpr double kC3 = 0x1.a01a019cb1590p-16;
constexpr double kC4 = -0x1.27e4f809c52adp-22;
constexpr double kC5 = 0x1.1ee9ebdb4b1c4p-29;
constexpr double kC6 = -0x1.8fae9be8838d4p-37;

// 2/pi, and pi/2 split so that n * kPio2_k is exact for n < 2^20: each part holds 33 bits and
// each kPio2_kt is pi/2 minus the parts up to k.
constexpr double kInvPio2 = 0x1.45f306dc9c883p-1;
constexpr double kPio2_1 = 0x1.921fb54400000p+0;
constexpr double kPio2_1t = 0x1.0b4611a626331p-34;
constexpr double kPio2_2 = 0x1.0b4611a600000p-34;
constexpr double kPio2_2t = 0x1.3198a2e037073p-69;
constexpr double kPio2_3 = 0x1.3198a2e000000p-69;
constexpr double kPio2_3t = 0x1.b839a252049c1p-104;

constexpr double kPiOver4 = 0x1.921fb54442d18p-1;
// Below this, sin(x) rounds to x and cos(x) to 1.
constexpr double kTiny = 0x1p-27;

int BiasedExponent(double v) { return static_cast<int>((std::bit_cast<uint64_t>(v) >> 52) & 0x7ff); }

// sin(x + y) for |x + y| <= ~pi/4, y the tail of x (0 when x is exact).
double KernelSin(double x, double y, bool has_tail) {
  const double z = x * x;
  const double v = z * x;
  const double r = kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)));
  if (!has_tail) return x + v * (kS1 + z * r);
  // sin(x + y) ~ sin(x) + y cos(x) ~ sin(x) + y (1 - x^2/2)
  return x - ((z * (0.5 * y - v * r) - y) - v * kS1);
}

// cos(x + y) for |x + y| <= ~pi/4.
double KernelCos(double x, double y) {
  const double z = x * x;
  const double r = z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
  // 1 - z/2 is split into w + ((1 - w) - hz), which is exact, so its rounding error is kept.
  const double hz = 0.5 * z;
  const double w = 1.0 - hz;
  return w + (((1.0 - w) - hz) + (z * r - x * y));
}

// For pi/4 < ax <= kMaxTrigArgument: ax = n * pi/2 + (y0 + y1) with |y0 + y1| <= ~pi/4.
int Reduce(double ax, double& y0, double& y1) {
  // ax * 2/pi < 2^20, so the conversion is in range and n * kPio2_1 is exact.
  const int n = static_cast<int>(ax * kInvPio2 + 0.5);
  const double fn = static_cast<double>(n);
  double r = ax - fn * kPio2_1;  // exact: ax and fn * kPio2_1 are within a factor of two
  double w = fn * kPio2_1t;
  y0 = r - w;
  // Each further part is needed only when r - w cancelled many leading bits.
  const int e = BiasedExponent(ax);
  if (e - BiasedExponent(y0) > 16) {
    double t = r;
    w = fn * kPio2_2;
    r = t - w;
    w = fn * kPio2_2t - ((t - r) - w);
    y0 = r - w;
    if (e - BiasedExponent(y0) > 49) {
      t = r;
      w = fn * kPio2_3;
      r = t - w;
      w = fn * kPio2_3t - ((t - r) - w);
      y0 = r - w;
    }
  }
  y1 = (r - y0) - w;
  return n;
}

bool InRange(double x) { return std::fabs(x) <= kMaxTrigArgument; }  // false for NaN

}  // namespace

double Sin(double x) {
  if (!InRange(x)) return std::numeric_limits<double>::quiet_NaN();
  const double ax = std::fabs(x);
  if (ax < kTiny) return x;  // keeps the sign of zero
  double s;
  if (ax <= kPiOver4) {
    s = KernelSin(ax, 0.0, false);
  } else {
    double y0, y1;
    switch (Reduce(ax, y0, y1) & 3) {
      case 0: s = KernelSin(y0, y1, true); break;
      case 1: s = KernelCos(y0, y1); break;
      case 2: s = -KernelSin(y0, y1, true); break;
      default: s = -KernelCos(y0, y1); break;
    }
  }
  // sin is odd and every step above is symmetric under negation.
  return x < 0 ? -s : s;
}

double Cos(double x) {
  if (!InRange(x)) return std::numeric_limits<double>::quiet_NaN();
  const double ax = std::fabs(x);
  if (ax < kTiny) return 1.0;
  if (ax <= kPiOver4) return KernelCos(ax, 0.0);
  double y0, y1;
  switch (Reduce(ax, y0, y1) & 3) {
    case 0: return KernelCos(y0, y1);
    case 1: return -KernelSin(y0, y1, true);
    case 2: return -KernelCos(y0, y1);
    default: return KernelSin(y0, y1, true);
  }
}

}  // namespace zelk::interplanetary
