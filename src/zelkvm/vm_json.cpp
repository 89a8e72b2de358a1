/*
 * Turns VM states, effects and results into JSON through a JsonWriter, member by member in a fixed
 * order; the Result writer nests the State and Effect writers, so one call writes the whole
 * result.
 */
#include "base/json_writer.h"
#include "zelkvm/vm.h"

namespace zelk::zelkvm {

void WriteJson(base::JsonWriter& w, const State& s) {
  w.BeginObject();
  w.Key("contractId").String(s.contract_id);
  w.Key("address").String(s.address);
  w.Key("status").String(s.status);
  w.Key("balance").Uint(s.balance);
  w.Key("approvals").BeginObject();
  for (const auto& [address, at] : s.approvals) w.Key(address).Int(at);
  w.EndObject();
  w.Key("executed").BeginObject();
  for (const auto& [id, done] : s.executed) w.Key(id).Bool(done);
  w.EndObject();
  w.Key("params").BeginObject();
  for (const auto& [key, value] : s.params) w.Key(key).String(value);
  w.EndObject();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Effect& e) {
  w.BeginObject();
  w.Key("type").String(e.type);
  // Empty strings and a zero amount are left out, so a lock or notify effect with neither may
  // carry only type and clause, and an amount of 0 reads the same as a missing one.
  if (!e.to.empty()) w.Key("to").String(e.to);
  if (e.amount != 0) w.Key("amount").Uint(e.amount);
  if (!e.note.empty()) w.Key("note").String(e.note);
  // Unlike the members above, clause is always written, as an empty string when the SharedText
  // holds none.
  w.Key("clause").String(e.clause.str());
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.Key("state");
  WriteJson(w, r.state);
  w.Key("effects");
  if (r.effects.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : r.effects) WriteJson(w, e);
    w.EndArray();
  }
  w.Key("fired");
  if (r.fired.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& id : r.fired) w.String(id);
    w.EndArray();
  }
  w.Key("gasUsed").Uint(r.gas_used);
  w.EndObject();
}

}  // namespace zelk::zelkvm
