#include "interplanetary/lighttime.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace zelk::interplanetary {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// Two ids resolved to what their distance is computed from.
struct Pair {
  const Orbit* a = nullptr;  // both null: the distance is fixed_km at every moment
  const Orbit* b = nullptr;
  double fixed_km = 0;
};

base::Result<Pair> Resolve(std::string_view from_id, std::string_view to_id) {
  if (from_id == to_id) return Pair{};
  if ((from_id == "earth" && to_id == "luna") || (from_id == "luna" && to_id == "earth")) {
    return Pair{nullptr, nullptr, kEarthMoonKM};
  }
  const Orbit* a = FindOrbit(from_id == "luna" ? "earth" : from_id);
  const Orbit* b = FindOrbit(to_id == "luna" ? "earth" : to_id);
  if (a == nullptr || b == nullptr) return base::Fail(std::string(kUnknownBody));
  return Pair{a, b, 0};
}

// p * sqrt(1 + (q/p)^2) with p >= q, written out rather than taken from std::hypot, whose
// algorithm (and so last bit) differs between C libraries.
double Hypot(double dx, double dy) {
  double p = std::fabs(dx);
  double q = std::fabs(dy);
  if (p < q) std::swap(p, q);
  if (p == 0) return 0;
  q = q / p;
  return p * std::sqrt(1 + q * q);  // sqrt is correctly rounded by IEEE-754
}

double PairDistanceKM(const Pair& pair, Moment at, int64_t later_seconds) {
  if (pair.a == nullptr) return pair.fixed_km;
  const int64_t ms = MillisSinceEpoch(at, later_seconds);
  const Position p1 = HelioXY(*pair.a, ms);
  const Position p2 = HelioXY(*pair.b, ms);
  return Hypot(p1.x - p2.x, p1.y - p2.y) * kAstronomicalUnitKM;
}

// Go's %.Nf: fixed notation correctly rounded from the exact binary value, ties to even
// (std::to_chars, unlike printf, ignores the locale), and Go's spellings of the non-finite.
std::string Fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 integer digits
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

}  // namespace

base::Result<double> DistanceKM(std::string_view from_id, std::string_view to_id, Moment at) {
  auto pair = Resolve(from_id, to_id);
  if (!pair) return base::Fail(pair.error());
  return PairDistanceKM(*pair, at, 0);
}

base::Result<LightTime> Compute(std::string_view from_id, std::string_view to_id, Moment at) {
  auto pair = Resolve(from_id, to_id);
  if (!pair) return base::Fail(pair.error());
  LightTime lt;
  lt.from_id = from_id;
  lt.to_id = to_id;
  lt.distance_km = PairDistanceKM(*pair, at, 0);
  lt.one_way_seconds = lt.distance_km / kSpeedOfLightKMPerSecond;
  lt.round_trip_seconds = lt.one_way_seconds + lt.one_way_seconds;
  // The first sample is the moment itself.
  lt.min_one_way_seconds = lt.one_way_seconds;
  lt.max_one_way_seconds = lt.one_way_seconds;
  for (int i = 1; i < kSamples; ++i) {
    const int64_t later = int64_t{i} * kSampleStepDays * kSecondsPerDay;
    const double s = PairDistanceKM(*pair, at, later) / kSpeedOfLightKMPerSecond;
    if (s < lt.min_one_way_seconds) lt.min_one_way_seconds = s;
    if (s > lt.max_one_way_seconds) lt.max_one_way_seconds = s;
  }
  return lt;
}

std::string FormatDelay(double seconds) {
  if (seconds < 1) return Fixed(seconds * 1000, 0) + " ms";
  if (seconds < 90) return Fixed(seconds, 1) + " s";
  if (seconds < 5400) return Fixed(seconds / 60, 1) + " min";
  return Fixed(seconds / 3600, 2) + " h";
}

}  // namespace zelk::interplanetary
