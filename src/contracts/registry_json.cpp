/*
 * Writes registry records, run results and effect lists as JSON through a base::JsonWriter. A
 * record becomes one object with its members in field order, and zelkscript's writers supply its
 * bytecode and spec. A run result is repacked into a zelkvm::Result, so the VM's writer chooses
 * its members. ToJson runs the record writer on a fresh writer and returns its text.
 */
#include "contracts/registry.h"

namespace zelk::contracts {

void WriteJson(base::JsonWriter& w, const Deployed& d) {
  w.BeginObject();
  w.Key("contractId").String(d.ContractID);
  w.Key("contractAddress").String(d.ContractAddress);
  w.Key("name").String(d.Name);
  w.Key("network").String(d.Network);
  w.Key("author").String(d.Author);
  w.Key("zelkscript").String(d.ZelkScript);
  w.Key("bytecode");
  zelkscript::WriteJson(w, d.Bytecode);
  w.Key("spec");
  zelkscript::WriteJson(w, d.Spec);
  w.Key("deployedAt").Int(d.DeployedAt);
  w.Key("status").String(d.Status);
  w.EndObject();
}

std::string ToJson(const Deployed& d) {
  base::JsonWriter j;
  WriteJson(j, d);
  return j.Take();
}

void WriteJson(base::JsonWriter& w, const std::vector<zelkvm::Effect>& effects) {
  // An empty list gives null rather than [], so a contract with no effects shows "effects": null.
  if (effects.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : effects) zelkvm::WriteJson(w, e);
  w.EndArray();
}

void WriteJson(base::JsonWriter& w, const ExecResult& r) {
  // The same members and rules as the VM's own result.
  zelkvm::WriteJson(w, zelkvm::Result{r.State, r.Effects, r.Fired, r.GasUsed});
}

void WriteJson(base::JsonWriter& w, const std::vector<Deployed>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& d : list) WriteJson(w, d);
  w.EndArray();
}

}  // namespace zelk::contracts
