#include "interplanetary/orbit.h"

#include <array>
#include <limits>

#include "interplanetary/trig.h"

namespace zelk::interplanetary {
namespace {

constexpr std::array<Orbit, 6> kOrbits = {{
    {"mercury", 0.387098, 87.969, 252.25084},
    {"venus", 0.723332, 224.701, 181.97973},
    {"earth", 1.0, 365.256, 100.46435},
    {"mars", 1.523679, 686.98, 355.45332},
    {"jupiter", 5.2044, 4332.59, 34.40438},
    {"saturn", 9.5826, 10759.22, 49.94432},
}};

constexpr double kPi = 3.141592653589793;  // the double nearest to pi
constexpr double kMillisPerDay = 86'400'000.0;

}  // namespace

const Orbit* FindOrbit(std::string_view id) {
  for (const Orbit& o : kOrbits) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

int64_t MillisSinceEpoch(Moment at, int64_t later_seconds) {
  // Seconds and nanoseconds of any 64-bit values stay far inside 128 bits here.
  const __int128 ns =
      (static_cast<__int128>(at.unix_seconds) + later_seconds - kEpochUnixSeconds) * 1'000'000'000 +
      at.nanos;
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  const int64_t held = static_cast<int64_t>(ns < kMin ? kMin : ns > kMax ? kMax : ns);
  return held / 1'000'000;  // truncates toward zero
}

Position HelioXY(const Orbit& orbit, int64_t ms) {
  // |ms| < 2^53, so the conversion is exact; the clamp above keeps |radians| below ~7,700,
  // well inside the range of Sin and Cos.
  const double days = static_cast<double>(ms) / kMillisPerDay;
  const double degrees = (days * 360.0) / orbit.period_days + orbit.l0_degrees;
  const double radians = (degrees * kPi) / 180.0;
  return {orbit.a_au * Cos(radians), orbit.a_au * Sin(radians)};
}

}  // namespace zelk::interplanetary
