/*
 * Converts contract specifications between structs and JSON. The WriteJson overloads emit each
 * record in declaration order, leave out empty optional strings and a false "required", and write
 * absent lists as null. The Read functions walk the same shapes through base::ReadJsonObject,
 * passing a list of member names and a callback that receives an index into that list. Each
 * callback reads straight into the matching field. ReadSpec reads at a cursor, and SpecFromJson
 * wraps it for a whole text.
 */
#include "zelkscript/spec.h"

#include "base/json_in.h"
#include "base/json_writer.h"

namespace zelk::zelkscript {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Omitting empty strings matches the canonical encoder's rule, and reading back a missing member
// keeps the field empty, so a round trip gives the same empty value.
void OptionalString(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

template <class T>
void WriteList(base::JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) WriteJson(w, item);
  w.EndArray();
}

// Records read their members in place, so a repeated member overwrites only what it holds.
Status ReadParam(base::JsonIn& in, Param& p) {
  // The index follows the position in the names list: 0 is "key" and 4, "required", falls to
  // default. Reordering the list without the switch would read members into the wrong fields.
  return base::ReadJsonObject(in, "params", "object", {"key", "label", "type", "value", "required"},
                              [&](int f) -> Status {
                                switch (f) {
                                  case 0: return base::ReadJsonString(in, "key", p.key);
                                  case 1: return base::ReadJsonString(in, "label", p.label);
                                  case 2: return base::ReadJsonString(in, "type", p.type);
                                  case 3: return base::ReadJsonString(in, "value", p.value);
                                  default: return base::ReadJsonBool(in, "required", p.required);
                                }
                              });
}

Status ReadTrigger(base::JsonIn& in, Trigger& t) {
  return base::ReadJsonObject(in, "trigger", "object", {"type", "ref"}, [&](int f) -> Status {
    // With only two names, any index other than 0 means "ref".
    return f == 0 ? base::ReadJsonString(in, "type", t.type) : base::ReadJsonString(in, "ref", t.ref);
  });
}

Status ReadCondition(base::JsonIn& in, Condition& c) {
  return base::ReadJsonObject(in, "conditions", "object", {"type", "ref", "value"},
                              [&](int f) -> Status {
                                switch (f) {
                                  case 0: return base::ReadJsonString(in, "type", c.type);
                                  case 1: return base::ReadJsonString(in, "ref", c.ref);
                                  default: return base::ReadJsonString(in, "value", c.value);
                                }
                              });
}

Status ReadAction(base::JsonIn& in, Action& a) {
  return base::ReadJsonObject(in, "actions", "object", {"type", "to", "amount", "splits", "note"},
                              [&](int f) -> Status {
                                switch (f) {
                                  case 0: return base::ReadJsonString(in, "type", a.type);
                                  case 1: return base::ReadJsonString(in, "to", a.to);
                                  case 2: return base::ReadJsonString(in, "amount", a.amount);
                                  case 3: return base::ReadJsonString(in, "splits", a.splits);
                                  default: return base::ReadJsonString(in, "note", a.note);
                                }
                              });
}

Status ReadClause(base::JsonIn& in, Clause& c) {
  return base::ReadJsonObject(
      in, "clauses", "object", {"id", "name", "trigger", "conditions", "actions"}, [&](int f) -> Status {
        switch (f) {
          case 0: return base::ReadJsonString(in, "id", c.id);
          case 1: return base::ReadJsonString(in, "name", c.name);
          // The trigger is read into the clause's existing Trigger, so its fields are filled in
          // place like every other record.
          case 2: return ReadTrigger(in, c.trigger);
          case 3:
            // ReadJsonList fills the optional list field, so per the header a missing or null
            // member leaves the list absent rather than empty.
            return base::ReadJsonList(in, "conditions", "array", c.conditions,
                                      [&](Condition& e) { return ReadCondition(in, e); });
          default:
            return base::ReadJsonList(in, "actions", "array", c.actions,
                                      [&](Action& e) { return ReadAction(in, e); });
        }
      });
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Param& p) {
  w.BeginObject();
  w.Key("key").String(p.key);
  w.Key("label").String(p.label);
  w.Key("type").String(p.type);
  w.Key("value").String(p.value);
  // Here "required" comes after "value", while the canonical form places it before "type"; only
  // the canonical order affects the contract ID.
  if (p.required) w.Key("required").Bool(true);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Trigger& t) {
  w.BeginObject();
  w.Key("type").String(t.type);
  OptionalString(w, "ref", t.ref);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Condition& c) {
  w.BeginObject();
  w.Key("type").String(c.type);
  OptionalString(w, "ref", c.ref);
  OptionalString(w, "value", c.value);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Action& a) {
  w.BeginObject();
  w.Key("type").String(a.type);
  OptionalString(w, "to", a.to);
  OptionalString(w, "amount", a.amount);
  OptionalString(w, "splits", a.splits);
  OptionalString(w, "note", a.note);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Clause& c) {
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("name").String(c.name);
  w.Key("trigger");
  WriteJson(w, c.trigger);
  w.Key("conditions");
  WriteList(w, c.conditions);
  w.Key("actions");
  WriteList(w, c.actions);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ContractSpec& s) {
  w.BeginObject();
  w.Key("schema").String(s.schema);
  w.Key("name").String(s.name);
  w.Key("description").String(s.description);
  w.Key("author").String(s.author);
  w.Key("network").String(s.network);
  w.Key("params");
  WriteList(w, s.params);
  w.Key("clauses");
  WriteList(w, s.clauses);
  // createdAt is written last here but third in the canonical text; this output order has no
  // effect on the ID, because CanonicalJSON writes its own order.
  w.Key("createdAt").Int(s.created_at);
  w.EndObject();
}

Status ReadSpec(base::JsonIn& in, ContractSpec& s) {
  return base::ReadJsonObject(
      in, "spec", "object",
      {"schema", "name", "description", "author", "network", "params", "clauses", "createdAt"},
      [&](int f) -> Status {
        switch (f) {
          case 0: return base::ReadJsonString(in, "schema", s.schema);
          case 1: return base::ReadJsonString(in, "name", s.name);
          case 2: return base::ReadJsonString(in, "description", s.description);
          case 3: return base::ReadJsonString(in, "author", s.author);
          case 4: return base::ReadJsonString(in, "network", s.network);
          case 5:
            return base::ReadJsonList(in, "params", "array", s.params,
                                      [&](Param& e) { return ReadParam(in, e); });
          case 6:
            return base::ReadJsonList(in, "clauses", "array", s.clauses,
                                      [&](Clause& e) { return ReadClause(in, e); });
          // Index 7 is "createdAt", read as a 64-bit integer; a value of another JSON type fails
          // the whole read.
          default: return base::ReadJsonInt64(in, "createdAt", s.created_at);
        }
      });
}

Result<ContractSpec> SpecFromJson(std::string_view text) {
  return base::DecodeJson(text, [](base::JsonIn& in) -> Result<ContractSpec> {
    // Each decode starts from a freshly zeroed ContractSpec, so members missing from the text keep
    // their zero values and nothing carries over between calls.
    ContractSpec s;
    // A failed read is turned into a failed Result with the same error, and the partly filled spec
    // is discarded.
    if (Status st = ReadSpec(in, s); !st) return Fail(st.error());
    return s;
  });
}

}  // namespace zelk::zelkscript
