// The orbit table and body positions: circular, coplanar orbits around the Sun, each body at
// a fixed angular speed from its mean longitude at J2000.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk::interplanetary {

// A moment: unix_seconds + nanos / 10^9 seconds after 1970-01-01T00:00:00Z. Any values are
// accepted (nanos need not be normalised); arithmetic on them is done in 128 bits.
struct Moment {
  int64_t unix_seconds = 0;
  int64_t nanos = 0;
};

// J2000: 2000-01-01T12:00:00Z.
inline constexpr int64_t kEpochUnixSeconds = 946'728'000;

// One row of the orbit table.
struct Orbit {
  std::string_view id;
  double a_au;          // semi-major axis
  double period_days;   // orbital period
  double l0_degrees;    // mean longitude at the epoch
};

// The row for id (exact byte comparison), or nullptr. "luna" has no row of its own.
const Orbit* FindOrbit(std::string_view id);

// Whole milliseconds from the epoch to (at + later_seconds), truncated toward zero. The
// difference is held within the signed 64-bit nanosecond range (about 292 years either way).
int64_t MillisSinceEpoch(Moment at, int64_t later_seconds = 0);

// Heliocentric position in astronomical units.
struct Position {
  double x;
  double y;
};

// The position of an orbit row ms milliseconds after the epoch (see MillisSinceEpoch).
Position HelioXY(const Orbit& orbit, int64_t ms);

}  // namespace zelk::interplanetary
