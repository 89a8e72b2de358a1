#include "zelkscript/spec.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace zelk::zelkscript {

using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;

namespace {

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

// Type errors read like the member readers' own.
base::Error TypeError(const json& v, std::string_view field, std::string_view type) {
  return base::Error("json: cannot unmarshal " + std::string(base::JsonKindName(v)) +
                     " into field " + std::string(field) + " of type " + std::string(type));
}

Status ExpectObject(const json& v, std::string_view field) {
  if (!v.is_object()) return Fail(TypeError(v, field, "object"));
  return {};
}

// A missing or null list stays absent; null elements decode as zero records.
template <class T, class F>
Status ReadList(const json& obj, std::string_view key, std::optional<std::vector<T>>& out,
                F read_elem) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(TypeError(*it, key, "array"));
  std::vector<T> items;
  items.reserve(it->size());
  for (const json& e : *it) {
    Result<T> r = read_elem(e);
    if (!r) return Fail(r.error());
    items.push_back(std::move(*r));
  }
  out = std::move(items);
  return {};
}

Result<Param> ParamFromJson(const json& v) {
  Param p;
  if (v.is_null()) return p;
  if (auto st = ExpectObject(v, "params"); !st) return Fail(st.error());
  Status st;
  if (st) st = base::ReadString(v, "key", p.key);
  if (st) st = base::ReadString(v, "label", p.label);
  if (st) st = base::ReadString(v, "type", p.type);
  if (st) st = base::ReadString(v, "value", p.value);
  if (st) st = base::ReadBool(v, "required", p.required);
  if (!st) return Fail(st.error());
  return p;
}

Result<Trigger> TriggerFromJson(const json& v) {
  Trigger t;
  if (v.is_null()) return t;
  if (auto st = ExpectObject(v, "trigger"); !st) return Fail(st.error());
  Status st;
  if (st) st = base::ReadString(v, "type", t.type);
  if (st) st = base::ReadString(v, "ref", t.ref);
  if (!st) return Fail(st.error());
  return t;
}

Result<Condition> ConditionFromJson(const json& v) {
  Condition c;
  if (v.is_null()) return c;
  if (auto st = ExpectObject(v, "conditions"); !st) return Fail(st.error());
  Status st;
  if (st) st = base::ReadString(v, "type", c.type);
  if (st) st = base::ReadString(v, "ref", c.ref);
  if (st) st = base::ReadString(v, "value", c.value);
  if (!st) return Fail(st.error());
  return c;
}

Result<Action> ActionFromJson(const json& v) {
  Action a;
  if (v.is_null()) return a;
  if (auto st = ExpectObject(v, "actions"); !st) return Fail(st.error());
  Status st;
  if (st) st = base::ReadString(v, "type", a.type);
  if (st) st = base::ReadString(v, "to", a.to);
  if (st) st = base::ReadString(v, "amount", a.amount);
  if (st) st = base::ReadString(v, "splits", a.splits);
  if (st) st = base::ReadString(v, "note", a.note);
  if (!st) return Fail(st.error());
  return a;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Param& p) {
  w.BeginObject();
  w.Key("key").String(p.key);
  w.Key("label").String(p.label);
  w.Key("type").String(p.type);
  w.Key("value").String(p.value);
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
  w.Key("createdAt").Int(s.created_at);
  w.EndObject();
}

Result<Clause> ClauseFromJson(const json& v) {
  Clause c;
  if (v.is_null()) return c;
  if (auto st = ExpectObject(v, "clauses"); !st) return Fail(st.error());
  Status st;
  if (st) st = base::ReadString(v, "id", c.id);
  if (st) st = base::ReadString(v, "name", c.name);
  if (st) {
    auto it = v.find("trigger");
    if (it != v.end()) {
      Result<Trigger> t = TriggerFromJson(*it);
      if (!t) return Fail(t.error());
      c.trigger = std::move(*t);
    }
  }
  if (st) st = ReadList(v, "conditions", c.conditions, ConditionFromJson);
  if (st) st = ReadList(v, "actions", c.actions, ActionFromJson);
  if (!st) return Fail(st.error());
  return c;
}

Result<ContractSpec> SpecFromJson(const json& v) {
  ContractSpec s;
  if (v.is_null()) return s;
  if (auto st = ExpectObject(v, "spec"); !st) return Fail(st.error());
  Status st;
  if (st) st = base::ReadString(v, "schema", s.schema);
  if (st) st = base::ReadString(v, "name", s.name);
  if (st) st = base::ReadString(v, "description", s.description);
  if (st) st = base::ReadString(v, "author", s.author);
  if (st) st = base::ReadString(v, "network", s.network);
  if (st) st = ReadList(v, "params", s.params, ParamFromJson);
  if (st) st = ReadList(v, "clauses", s.clauses, ClauseFromJson);
  if (st) st = base::ReadInt64(v, "createdAt", s.created_at);
  if (!st) return Fail(st.error());
  return s;
}

}  // namespace zelk::zelkscript
