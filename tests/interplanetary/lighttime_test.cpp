/*
 * Tests the orbit and light-time code: turning a Moment into milliseconds since the epoch, planet
 * positions at the epoch, distances with one-way, round-trip and sampled minimum and maximum light
 * times between listed bodies, the delay text and the JSON output. Expected figures come from an
 * independent double-precision computation and are compared bit for bit or within a stated count
 * of ULPs, measured by UlpsApart. Edge cases cover moments beyond the int64-nanosecond range,
 * Luna's fixed distance to Earth, equal and unknown ids, and rounding at unit boundaries.
 */
#include "interplanetary/lighttime.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "interplanetary/orbit.h"

namespace zelk::interplanetary {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// The case {0, 0} below gives -946,728,000,000 ms, so Unix zero lies that many milliseconds before
// this epoch.
constexpr Moment kEpoch{kEpochUnixSeconds, 0};

// The second argument adds whole seconds (86,400 gives 86,400,000 ms) and the result truncates
// toward zero: one second before the epoch plus 1.5 ms is -998.5 ms, written -998. The total is
// held within int64 nanoseconds, so (2^63 - 1) ns / 10^6 gives the ceiling 9,223,372,036,854 ms.
TEST(Orbit, MillisSinceEpochTruncatesAndHolds) {
  struct Case {
    Moment at;
    int64_t later;
    int64_t ms;
  } cases[] = {
      {kEpoch, 0, 0},
      {{kEpochUnixSeconds, 999'999}, 0, 0},
      {{kEpochUnixSeconds, -999'999}, 0, 0},  // toward zero, not down
      {{kEpochUnixSeconds, -1'000'001}, 0, -1},
      {{kEpochUnixSeconds - 1, 1'500'000}, 0, -998},
      {{0, 0}, 0, -946'728'000'000},
      {kEpoch, 86'400, 86'400'000},
      {{-14'182'940, 123'456'789}, 0, -960'910'939'876},
      // Held at +-(2^63 - 1) or -2^63 nanoseconds, about 292 years from the epoch.
      {{kInt64Max, 0}, 0, 9'223'372'036'854},
      {{kInt64Max, kInt64Max}, kInt64Max, 9'223'372'036'854},
      {{kInt64Min, kInt64Min}, kInt64Min, -9'223'372'036'854},
      {{kEpochUnixSeconds + 9'223'372'036, 854'775'807}, 0, 9'223'372'036'854},
      {{kEpochUnixSeconds + 9'223'372'036, 854'775'808}, 0, 9'223'372'036'854},
  };
  // The last two rows sit exactly at the int64 nanosecond limit and one nanosecond past it, and
  // both give the held value.
  for (const auto& c : cases) {
    EXPECT_EQ(MillisSinceEpoch(c.at, c.later), c.ms) << c.at.unix_seconds << " " << c.at.nanos;
  }
}

// Positions at zero milliseconds must match the table exactly; converting back to an angle in long
// double cross-checks them to 1e-12 degrees.
TEST(Orbit, PositionsAtEpoch) {
  // Earth at 100.46435 degrees on a 1 AU circle, Mars at 355.45332 degrees on 1.523679 AU.
  // Expected coordinates: the same steps with sine and cosine correctly rounded (mpmath).
  struct Case {
    const char* id;
    double degrees, x, y;
  } cases[] = {
      {"earth", 100.46435, -0.18162369933941683, 0.9833681059696135},
      {"mars", 355.45332, 1.5188841051611315, -0.1207839812635298},
  };
  for (const auto& c : cases) {
    const Orbit* o = FindOrbit(c.id);
    ASSERT_NE(o, nullptr) << c.id;
    const Position p = HelioXY(*o, 0);
    EXPECT_EQ(p.x, c.x) << c.id;
    EXPECT_EQ(p.y, c.y) << c.id;
    // atan2 returns angles in (-180, 180], so Mars at 355 degrees comes back negative and is moved
    // into [0, 360) on the next line.
    long double deg = std::atan2(static_cast<long double>(p.y), static_cast<long double>(p.x)) * 180.0L / 3.14159265358979323846264338327950288L;
    if (deg < 0) deg += 360;
    EXPECT_NEAR(static_cast<double>(deg), c.degrees, 1e-12) << c.id;
  }
  // Luna has no orbit of its own, and lookups are case-sensitive.
  EXPECT_EQ(FindOrbit("luna"), nullptr);
  EXPECT_EQ(FindOrbit("Earth"), nullptr);
}

// Distance in units in the last place between two finite doubles of the same sign.
uint64_t UlpsApart(double a, double b) {
  // For finite doubles of one sign the bit patterns, read as integers, order like the values, so
  // their difference counts the representable doubles between them.
  const auto ia = std::bit_cast<int64_t>(a), ib = std::bit_cast<int64_t>(b);
  return ia > ib ? static_cast<uint64_t>(ia - ib) : static_cast<uint64_t>(ib - ia);
}

TEST(LightTime, MatchesIndependentFigures) {
  // From a Python script doing the same double-precision steps with sine and cosine correctly
  // rounded from 200-bit mpmath values. Where every sine and cosine involved is correctly
  // rounded by our own (it promises 1 ULP, not correct rounding) the figures agree to the bit;
  // the Luna-Venus minimum falls on an angle whose sine we round the other way (0.53 ULP off,
  // the exact value lying 0.47 ULP from the nearer double), which moves it by one ULP.
  struct Case {
    const char* from;
    const char* to;
    Moment at;
    double distance, one_way, round_trip, min, max;
    uint64_t ulps;
  } cases[] = {
      {"earth", "mars", kEpoch, 303314197.490244, 1011.7472584658684, 2023.4945169317368,
       261.3270183746908, 1259.3047806888321, 0},
      {"jupiter", "earth", {1735689600, 0}, 649427847.5091594, 2166.2581235087623,
       4332.516247017525, 2098.0357576693386, 3096.025167309734, 0},
      {"mercury", "saturn", {-14182940, 123456789}, 1406124852.9898207, 4690.327643231842,
       9380.655286463683, 4588.616554047695, 4974.914576550431, 0},
      {"luna", "venus", {1907994600, 999999999}, 200338025.59611747, 668.2557224175315,
       1336.511444835063, 138.07630009539247, 859.9485090617088, 1},
      // Beyond 292 years every sample sits at the held limit.
      {"earth", "mars", {kInt64Max, 0}, 198827096.91733378, 663.2158068410573,
       1326.4316136821146, 663.2158068410573, 663.2158068410573, 0},
      {"saturn", "jupiter", {kInt64Min, -5}, 1585305994.2783952, 5288.011595936798,
       10576.023191873595, 5288.011595936798, 5288.011595936798, 0},
  };
  // Each figure must fall within the case's ULP budget, and Compute's distance must equal
  // DistanceKM's exactly; in the rows held at the limit, every sample is the same, so minimum,
  // maximum and one-way agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + "-" + c.to);
    auto d = DistanceKM(c.from, c.to, c.at);
    ASSERT_TRUE(d.has_value());
    EXPECT_LE(UlpsApart(*d, c.distance), c.ulps) << *d;
    auto lt = Compute(c.from, c.to, c.at);
    ASSERT_TRUE(lt.has_value());
    EXPECT_EQ(lt->from_id, c.from);
    EXPECT_EQ(lt->to_id, c.to);
    EXPECT_EQ(lt->distance_km, *d);
    EXPECT_LE(UlpsApart(lt->one_way_seconds, c.one_way), c.ulps) << lt->one_way_seconds;
    EXPECT_LE(UlpsApart(lt->round_trip_seconds, c.round_trip), c.ulps) << lt->round_trip_seconds;
    EXPECT_LE(UlpsApart(lt->min_one_way_seconds, c.min), c.ulps) << lt->min_one_way_seconds;
    EXPECT_LE(UlpsApart(lt->max_one_way_seconds, c.max), c.ulps) << lt->max_one_way_seconds;
    // Checks that the round trip is exactly the one-way time doubled.
    EXPECT_EQ(lt->round_trip_seconds, lt->one_way_seconds + lt->one_way_seconds);
  }
}

// Equal ids give zero even when unknown, mis-cased or empty; Luna sits at a fixed 384400 km from
// Earth and otherwise takes Earth's place, so its distance to any other body equals Earth's.
TEST(LightTime, FixedDistances) {
  for (Moment at : {kEpoch, Moment{1735689600, 5}, Moment{kInt64Min, 0}}) {
    for (const char* id : {"earth", "mars", "luna", "pluto", "Mars", ""}) {
      auto d = DistanceKM(id, id, at);
      ASSERT_TRUE(d.has_value()) << id;
      EXPECT_EQ(*d, 0.0) << id;
    }
    EXPECT_EQ(DistanceKM("luna", "earth", at).value(), 384400.0);
    EXPECT_EQ(DistanceKM("earth", "luna", at).value(), 384400.0);
    EXPECT_EQ(DistanceKM("luna", "mars", at).value(), DistanceKM("earth", "mars", at).value());
    EXPECT_EQ(DistanceKM("saturn", "luna", at).value(),
              DistanceKM("saturn", "earth", at).value());
  }
  // Every sample of the Earth-Moon pair is the fixed distance.
  auto lt = Compute("luna", "earth", {1735689600, 0});
  ASSERT_TRUE(lt.has_value());
  const double one_way = 1.2822203819416966;  // 384400 / 299792.458
  EXPECT_EQ(lt->from_id, "luna");
  EXPECT_EQ(lt->distance_km, 384400.0);
  EXPECT_EQ(lt->one_way_seconds, one_way);
  EXPECT_EQ(lt->round_trip_seconds, 2.5644407638833933);
  EXPECT_EQ(lt->min_one_way_seconds, one_way);
  EXPECT_EQ(lt->max_one_way_seconds, one_way);
  // Same ids, even unknown ones, give an all-zero result rather than an error.
  auto same = Compute("pluto", "pluto", kEpoch);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->max_one_way_seconds, 0.0);
}

// Any id outside the lowercase table fails, whether mis-cased, empty, padded with a space or the
// sun, and one unknown side is enough; both functions give the same message.
TEST(LightTime, UnknownBodies) {
  const struct {
    const char* from;
    const char* to;
  } cases[] = {{"pluto", "earth"}, {"earth", "pluto"}, {"Mars", "earth"}, {"mars", "Earth"},
               {"", "mars"},       {"luna", ""},       {"Luna", "earth"}, {"earth ", "mars"},
               {"sun", "luna"}};
  for (const auto& c : cases) {
    auto d = DistanceKM(c.from, c.to, kEpoch);
    ASSERT_FALSE(d.has_value()) << c.from << "/" << c.to;
    EXPECT_EQ(d.error().message(), "interplanetary: unknown body");
    auto lt = Compute(c.from, c.to, kEpoch);
    ASSERT_FALSE(lt.has_value()) << c.from << "/" << c.to;
    EXPECT_EQ(lt.error().message(), "interplanetary: unknown body");
  }
}

// For every ordered pair of listed bodies, a body with itself included, the sampled minimum and
// maximum must bracket the one-way time, and the maximum must be finite.
TEST(LightTime, SampleBoundsHoldTheMoment) {
  for (const Body& a : Bodies) {
    for (const Body& b : Bodies) {
      auto lt = Compute(a.id, b.id, {1700000000, 0});
      ASSERT_TRUE(lt.has_value()) << a.id << "/" << b.id;
      EXPECT_LE(lt->min_one_way_seconds, lt->one_way_seconds);
      EXPECT_GE(lt->max_one_way_seconds, lt->one_way_seconds);
      EXPECT_TRUE(std::isfinite(lt->max_one_way_seconds));
    }
  }
}

// Pins the table's size, order and texts; the Json test relies on Bodies[1] being Luna.
TEST(LightTime, BodiesInOrder) {
  const char* want[][3] = {{"earth", "Earth", "Home ledger"},
                           {"luna", "Luna (Moon)", "Lunar gateway"},
                           {"mercury", "Mercury", "Sun-baked inner world"},
                           {"venus", "Venus", "Cloud-deck stations"},
                           {"mars", "Mars", "Colony frontier"},
                           {"jupiter", "Jupiter", "Galilean moon hubs"},
                           {"saturn", "Saturn", "Titan outpost"}};
  ASSERT_EQ(Bodies.size(), 7u);
  for (size_t i = 0; i < Bodies.size(); ++i) {
    EXPECT_EQ(Bodies[i].id, want[i][0]);
    EXPECT_EQ(Bodies[i].name, want[i][1]);
    EXPECT_EQ(Bodies[i].blurb, want[i][2]);
  }
}

TEST(LightTime, FormatDelay) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double s;
    const char* text;
  } cases[] = {
      {0.5, "500 ms"},         {1, "1.0 s"},
      {89.99, "90.0 s"},       {90, "1.5 min"},
      {5400, "1.50 h"},        {0.0005, "0 ms"},  // 0.5 ms: the tie goes to the even digit
      {0.0025, "2 ms"},        {0.0015, "2 ms"},
      {0, "0 ms"},             {-0.0001, "-0 ms"},
      {0.9999, "1000 ms"},     {2.5644407638833933, "2.6 s"},
      {1250.9, "20.8 min"},    {5399.99, "90.0 min"},
      {1011.7472584658684, "16.9 min"},
      {1e6, "277.78 h"},       {inf, "+Inf h"},
      {-inf, "-Inf ms"},       {std::numeric_limits<double>::quiet_NaN(), "NaN h"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDelay(c.s), c.text) << c.s;
  // The largest double: every integer digit of the exact quotient is written.
  EXPECT_EQ(FormatDelay(std::numeric_limits<double>::max()),
      "49935920412842098759409737182362721889990828704874923651387156692829294069764226"
      "06963500319750298597373778768070063777748783685445574235308458033279585723665326"
      "82860995307556253339045996221161407438024166808370347541168504135569095074419478"
      "64710953706805465874668511737456592753725585015817548588572999680.00 h");
}

TEST(LightTime, Json) {
  base::JsonWriter w;
  w.BeginArray();
  WriteJson(w, Bodies[1]);
  WriteJson(w, Compute("earth", "luna", kEpoch).value());
  // Equal unknown ids still give an all-zero result, which lets the escaping of ids be checked.
  WriteJson(w, Compute("<x>", "<x>", kEpoch).value());
  w.EndArray();
  ASSERT_FALSE(w.failed());
  EXPECT_EQ(w.str(),
            R"j([{"id":"luna","name":"Luna (Moon)","blurb":"Lunar gateway"},)j"
            R"j({"fromId":"earth","toId":"luna","distanceKm":384400,)j"
            R"j("oneWaySeconds":1.2822203819416966,"roundTripSeconds":2.5644407638833933,)j"
            R"j("minOneWaySeconds":1.2822203819416966,"maxOneWaySeconds":1.2822203819416966},)j"
            R"j({"fromId":"\u003cx\u003e","toId":"\u003cx\u003e","distanceKm":0,"oneWaySeconds":0,)j"
            R"j("roundTripSeconds":0,"minOneWaySeconds":0,"maxOneWaySeconds":0}])j");
}

}  // namespace
}  // namespace zelk::interplanetary
