// Sine and cosine that give the same bits on every machine. The chain truncates light delays
// to whole seconds, so these cannot come from the platform's libm, whose results differ
// between implementations and versions in the last bit.
#pragma once

namespace zelk::interplanetary {

// Arguments are accepted for |x| <= kMaxTrigArgument (2^20 radians). That covers every angle
// the orbit model can produce (its moments are held within about 292 years of J2000, so no
// angle exceeds about 7,700 radians). NaN, infinities and larger magnitudes give NaN.
inline constexpr double kMaxTrigArgument = 0x1p20;

// sin(x) and cos(x) within 1 ULP of the exact value, built from IEEE-754 double additions and
// multiplications evaluated in a fixed order (round to nearest, no fused multiply-add: the
// project builds with -ffp-contract=off).
double Sin(double x);
double Cos(double x);

}  // namespace zelk::interplanetary
