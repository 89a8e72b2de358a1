// Light delays between bodies of the solar system, for contracts that settle only after a
// signal could have reached another world and come back.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "interplanetary/orbit.h"

namespace zelk::interplanetary {

inline constexpr double kAstronomicalUnitKM = 149'597'870.7;
inline constexpr double kSpeedOfLightKMPerSecond = 299'792.458;
inline constexpr double kEarthMoonKM = 384'400.0;
// The shortest and longest one-way delay are sampled over kSamples moments kSampleStepDays
// apart, starting at the given moment.
inline constexpr int kSamples = 200;
inline constexpr int kSampleStepDays = 4;

inline constexpr std::string_view kUnknownBody = "interplanetary: unknown body";

// A body as the node lists it.
struct Body {
  std::string_view id;
  std::string_view name;
  std::string_view blurb;
};

// Every body the model knows, in display order.
inline constexpr std::array<Body, 7> Bodies = {{
    {"earth", "Earth", "Home ledger"},
    {"luna", "Luna (Moon)", "Lunar gateway"},
    {"mercury", "Mercury", "Sun-baked inner world"},
    {"venus", "Venus", "Cloud-deck stations"},
    {"mars", "Mars", "Colony frontier"},
    {"jupiter", "Jupiter", "Galilean moon hubs"},
    {"saturn", "Saturn", "Titan outpost"},
}};

struct LightTime {
  std::string from_id;  // as passed in ("luna" stays "luna")
  std::string to_id;
  double distance_km = 0;
  double one_way_seconds = 0;
  double round_trip_seconds = 0;
  double min_one_way_seconds = 0;
  double max_one_way_seconds = 0;
};

// The distance in kilometres between two bodies at a moment. Equal ids are 0 apart (even ids
// that name no body); Earth and the Moon are a fixed kEarthMoonKM apart, and otherwise the Moon
// stands where Earth does. Any other id outside the orbit table: "interplanetary: unknown body".
base::Result<double> DistanceKM(std::string_view from_id, std::string_view to_id, Moment at);

// Distance, one-way and round-trip delay at the moment, and the shortest and longest one-way
// delay over the samples that start there. Fails as DistanceKM does.
base::Result<LightTime> Compute(std::string_view from_id, std::string_view to_id, Moment at);

// A short text for a delay: "500 ms", "1.3 s", "12.5 min", "1.50 h".
std::string FormatDelay(double seconds);

// The JSON objects of a body ("id", "name", "blurb") and of a light-time result ("fromId",
// "toId", "distanceKm", "oneWaySeconds", "roundTripSeconds", "minOneWaySeconds",
// "maxOneWaySeconds"), members in that order.
void WriteJson(base::JsonWriter& w, const Body& body);
void WriteJson(base::JsonWriter& w, const LightTime& lt);

}  // namespace zelk::interplanetary
