/*
 * Builds the canonical JSON text of a specification and derives the contract identity from it.
 * CanonicalJSON drives the EncodeCanonical overloads from the ContractSpec down through params,
 * clauses, triggers, conditions and actions, writing each record's members in key byte order.
 * Sha256d hashes that text, and DeriveContractAddress turns the digest into the wallet address
 * form. Any change to which members are written, their order, or the null-versus-[] rule for lists
 * changes every contract ID.
 */
#include "zelkscript/canonical.h"

#include "base/hash.h"
#include "base/json_writer.h"
#include "wallet/base58.h"
#include "wallet/keys.h"

namespace zelk::zelkscript {
namespace {

using base::JsonWriter;

// Members below are written in ascending byte order of their keys; the writer keeps the call
// order, so the order of the calls is the canonical order.

void OptionalString(JsonWriter& w, std::string_view key, const std::string& v) {
  // An empty string is left out entirely rather than written as "", so a record with an empty ref
  // and one with no ref give the same text.
  if (!v.empty()) w.Key(key).String(v);
}

void EncodeCanonical(JsonWriter& w, const Param& p) {
  w.BeginObject();
  w.Key("key").String(p.key);
  w.Key("label").String(p.label);
  // "required" sorts between "label" and "type", so it is written there and only when true, while
  // "value" is written even when empty.
  if (p.required) w.Key("required").Bool(true);
  w.Key("type").String(p.type);
  w.Key("value").String(p.value);
  w.EndObject();
}

void EncodeCanonical(JsonWriter& w, const Trigger& t) {
  w.BeginObject();
  OptionalString(w, "ref", t.ref);
  w.Key("type").String(t.type);
  w.EndObject();
}

void EncodeCanonical(JsonWriter& w, const Condition& c) {
  w.BeginObject();
  OptionalString(w, "ref", c.ref);
  w.Key("type").String(c.type);
  OptionalString(w, "value", c.value);
  w.EndObject();
}

void EncodeCanonical(JsonWriter& w, const Action& a) {
  w.BeginObject();
  OptionalString(w, "amount", a.amount);
  OptionalString(w, "note", a.note);
  OptionalString(w, "splits", a.splits);
  OptionalString(w, "to", a.to);
  w.Key("type").String(a.type);
  w.EndObject();
}

void EncodeCanonical(JsonWriter& w, const Clause& c);

template <class T>
void EncodeList(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  // An absent list becomes null and a present empty list becomes [], so the two give different
  // texts and different IDs.
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) EncodeCanonical(w, item);
  w.EndArray();
}

void EncodeCanonical(JsonWriter& w, const Clause& c) {
  w.BeginObject();
  w.Key("actions");
  EncodeList(w, c.actions);
  w.Key("conditions");
  EncodeList(w, c.conditions);
  w.Key("id").String(c.id);
  w.Key("name").String(c.name);
  w.Key("trigger");
  EncodeCanonical(w, c.trigger);
  w.EndObject();
}

void EncodeCanonical(JsonWriter& w, const ContractSpec& s) {
  w.BeginObject();
  w.Key("author").String(s.author);
  w.Key("clauses");
  EncodeList(w, s.clauses);
  // "clauses" comes before "createdAt" because 'l' (0x6C) sorts below 'r' (0x72).
  w.Key("createdAt").Int(s.created_at);
  w.Key("description").String(s.description);
  w.Key("name").String(s.name);
  w.Key("network").String(s.network);
  w.Key("params");
  EncodeList(w, s.params);
  w.Key("schema").String(s.schema);
  w.EndObject();
}

}  // namespace

base::Result<std::string> CanonicalJSON(const ContractSpec& spec) {
  JsonWriter w(base::JsonStyle::kCanonical);
  EncodeCanonical(w, spec);
  // A failed writer yields no partial text; Compile passes this error on unchanged.
  if (w.failed()) return base::Fail("zelkscript: canonical encoding failed");
  return w.Take();
}

base::Hash32 Sha256d(std::string_view data) { return base::DoubleSha256(data); }

std::string DeriveContractAddress(const base::Hash32& digest) {
  base::Bytes payload;
  // The payload is 1 version byte, then 20 digest bytes, then 4 checksum bytes taken from the
  // double SHA-256 of the first 21 bytes, for 25 in all.
  payload.reserve(25);
  payload.push_back(wallet::kAddressVersion);
  payload.insert(payload.end(), digest.begin(), digest.begin() + 20);
  base::Hash32 check = base::DoubleSha256(base::ByteView(payload));
  payload.insert(payload.end(), check.begin(), check.begin() + 4);
  return wallet::Base58Encode(payload);
}

}  // namespace zelk::zelkscript
