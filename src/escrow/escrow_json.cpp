/*
 * Writes escrows as JSON and reads the create request. The writers nest from a list to each escrow
 * to each event, and they leave out empty or zero optional members. ReadCreateInput fills a
 * CreateInput from the members it knows by index.
 */
#include "base/json_in.h"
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
  // Create always stores one event, so null appears only for records built some other way.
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
  // An empty list is written as null, not as [].
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Escrow& e : list) WriteJson(w, e);
  w.EndArray();
}

base::Status ReadCreateInput(base::JsonIn& in, CreateInput& out) {
  return base::ReadJsonObject(
      in, "", "escrow.CreateInput", {"buyer", "seller", "arbiter", "amount", "memo"},
      [&](int f) -> base::Status {
        // The case numbers follow the order of the names list: 0 buyer, 1 seller, 2 arbiter, 3
        // amount, and index 4 falls to default as memo.
        switch (f) {
          case 0: return base::ReadJsonString(in, "buyer", out.Buyer);
          case 1: return base::ReadJsonString(in, "seller", out.Seller);
          case 2: return base::ReadJsonString(in, "arbiter", out.Arbiter);
          case 3: return base::ReadJsonUint64(in, "amount", out.Amount);
          default: return base::ReadJsonString(in, "memo", out.Memo);
        }
      });
}

}  // namespace zelk::escrow
