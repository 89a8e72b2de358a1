/*
 * Compile turns a specification into a CompiledContract. It hashes the canonical text once, and
 * that one digest gives both the hex contract ID and the address, while Render and Lint supply the
 * display text and warnings. The bytecode keeps only each param's key and type, plus the clause
 * list unchanged. The WriteJson overloads emit the result for output in a fixed member order that,
 * unlike the canonical text, is not sorted.
 */
#include "zelkscript/compile.h"

#include "base/hex.h"
#include "base/json_writer.h"
#include "zelkscript/canonical.h"
#include "zelkscript/render.h"

namespace zelk::zelkscript {

base::Result<CompiledContract> Compile(const ContractSpec& spec) {
  base::Result<std::string> canonical = CanonicalJSON(spec);
  // Only a canonical-encoding failure makes compilation fail; lint findings never do.
  if (!canonical) return base::Fail(canonical.error());
  const base::Hash32 digest = Sha256d(*canonical);

  CompiledContract out;
  out.contract_id = base::HexEncode(digest);
  out.contract_address = DeriveContractAddress(digest);
  out.zelkscript = Render(spec);
  out.warnings = Lint(spec);
  out.bytecode.schema = std::string(kBytecodeSchema);
  out.bytecode.contract_id = out.contract_id;
  out.bytecode.network = spec.network;
  if (spec.params) {
    out.bytecode.params.reserve(spec.params->size());
    // An absent param list leaves the bytecode params empty, so it is written as [] rather than
    // null.
    for (const Param& p : *spec.params) out.bytecode.params.push_back({p.key, p.type});
  }
  // Copying the optional keeps an absent clause list null in the bytecode output instead of
  // turning it into [].
  out.bytecode.clauses = spec.clauses;
  out.spec = spec;
  return out;
}

void WriteJson(base::JsonWriter& w, const BytecodeParam& p) {
  w.BeginObject();
  w.Key("key").String(p.key);
  w.Key("type").String(p.type);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Bytecode& b) {
  w.BeginObject();
  w.Key("schema").String(b.schema);
  w.Key("contractId").String(b.contract_id);
  w.Key("network").String(b.network);
  w.Key("params").BeginArray();
  for (const BytecodeParam& p : b.params) WriteJson(w, p);
  w.EndArray();
  w.Key("clauses");
  if (b.clauses) {
    w.BeginArray();
    for (const Clause& c : *b.clauses) WriteJson(w, c);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const CompiledContract& c) {
  w.BeginObject();
  w.Key("contractId").String(c.contract_id);
  w.Key("contractAddress").String(c.contract_address);
  w.Key("zelkscript").String(c.zelkscript);
  w.Key("bytecode");
  WriteJson(w, c.bytecode);
  w.Key("warnings").BeginArray();
  for (const std::string& s : c.warnings) w.String(s);
  w.EndArray();
  w.Key("spec");
  // The spec is written with spec.cpp's WriteJson in field order, not in canonical order.
  WriteJson(w, c.spec);
  w.EndObject();
}

}  // namespace zelk::zelkscript
