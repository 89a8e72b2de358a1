#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "escrow/escrow.h"

namespace zelk::escrow {

void WriteJson(base::JsonWriter& w, const Event& e) {
  w.BeginObject();
  w.Key("at").Int(e.At);
  w.Key("by").String(e.By);
  w.Key("action").String(e.Action);
  if (!e.Note.empty()) w.Key("note").String(e.Note);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Escrow& e) {
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("buyer").String(e.Buyer);
  w.Key("seller").String(e.Seller);
  if (!e.Arbiter.empty()) w.Key("arbiter").String(e.Arbiter);
  w.Key("amount").Uint(e.Amount);
  w.Key("memo").String(e.Memo);
  w.Key("status").String(StatusText(e.Status));
  w.Key("createdAt").Int(e.CreatedAt);
  if (e.FundedAt != 0) w.Key("fundedAt").Int(e.FundedAt);
  if (e.ResolvedAt != 0) w.Key("resolvedAt").Int(e.ResolvedAt);
  w.Key("events");
  if (e.Events.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Event& ev : e.Events) WriteJson(w, ev);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const std::vector<Escrow>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Escrow& e : list) WriteJson(w, e);
  w.EndArray();
}

base::Result<CreateInput> CreateInputFromJson(const nlohmann::json& v) {
  CreateInput in;
  if (v.is_null()) return in;
  if (!v.is_object()) {
    return base::Fail(std::string("json: cannot unmarshal ") + base::JsonKindName(v) +
                      " into value of type escrow.CreateInput");
  }
  base::Status st;
  if (st) st = base::ReadString(v, "buyer", in.Buyer);
  if (st) st = base::ReadString(v, "seller", in.Seller);
  if (st) st = base::ReadString(v, "arbiter", in.Arbiter);
  if (st) st = base::ReadUint64(v, "amount", in.Amount);
  if (st) st = base::ReadString(v, "memo", in.Memo);
  if (!st) return base::Fail(st.error());
  return in;
}

}  // namespace zelk::escrow
