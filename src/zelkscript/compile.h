// Compilation: a specification bundled with its identity, display text, lint warnings and the
// bytecode the contract VM runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "zelkscript/spec.h"

namespace zelk::base {
class JsonWriter;
}

namespace zelk::zelkscript {

inline constexpr std::string_view kBytecodeSchema = "zelkvm/0.1-preview";

struct BytecodeParam {
  std::string key;
  std::string type;

  bool operator==(const BytecodeParam&) const = default;
};

struct Bytecode {
  std::string schema;
  std::string contract_id;
  std::string network;
  std::vector<BytecodeParam> params;             // written [] when empty, never null
  std::optional<std::vector<Clause>> clauses;    // the specification's list, absent stays absent

  bool operator==(const Bytecode&) const = default;
};

struct CompiledContract {
  std::string contract_id;       // 64 lower-case hex digits of the canonical text's double hash
  std::string contract_address;  // wallet address form of the same digest
  std::string zelkscript;        // Render of the specification
  Bytecode bytecode;
  std::vector<std::string> warnings;  // Lint of the specification; written [] when empty
  ContractSpec spec;

  bool operator==(const CompiledContract&) const = default;
};

// Validates nothing: every specification compiles; the warnings are the only diagnostics.
// Reads no clock or random source, so the same specification always gives the same result.
base::Result<CompiledContract> Compile(const ContractSpec& spec);

void WriteJson(base::JsonWriter& w, const BytecodeParam& p);
void WriteJson(base::JsonWriter& w, const Bytecode& b);
void WriteJson(base::JsonWriter& w, const CompiledContract& c);

}  // namespace zelk::zelkscript
