/*
 * Writes a body and a light-time result as JSON objects through the caller's writer, one member
 * per field in the order the header lists; each call begins and ends its own object, and ids are
 * written as strings, distance and delays as doubles.
 */
#include "interplanetary/lighttime.h"

namespace zelk::interplanetary {

void WriteJson(base::JsonWriter& w, const Body& body) {
  w.BeginObject();
  w.Key("id").String(body.id);
  w.Key("name").String(body.name);
  w.Key("blurb").String(body.blurb);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const LightTime& lt) {
  w.BeginObject();
  w.Key("fromId").String(lt.from_id);
  w.Key("toId").String(lt.to_id);
  w.Key("distanceKm").Double(lt.distance_km);
  w.Key("oneWaySeconds").Double(lt.one_way_seconds);
  w.Key("roundTripSeconds").Double(lt.round_trip_seconds);
  w.Key("minOneWaySeconds").Double(lt.min_one_way_seconds);
  w.Key("maxOneWaySeconds").Double(lt.max_one_way_seconds);
  w.EndObject();
}

}  // namespace zelk::interplanetary
