// Contract specifications: named parameters and clauses (trigger, conditions, actions), as they
// travel in JSON inside RPC requests and contract-deploy transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "base/result.h"

namespace zelk::base {
class JsonIn;
class JsonWriter;
}

namespace zelk::zelkscript {

struct Param {
  std::string key;
  std::string label;
  std::string type;
  std::string value;  // written also when empty
  bool required = false;

  bool operator==(const Param&) const = default;
};

struct Trigger {
  std::string type;
  std::string ref;

  bool operator==(const Trigger&) const = default;
};

struct Condition {
  std::string type;
  std::string ref;
  std::string value;

  bool operator==(const Condition&) const = default;
};

struct Action {
  std::string type;
  std::string to;
  std::string amount;
  std::string splits;  // "party:weight,party:weight,..."
  std::string note;

  bool operator==(const Action&) const = default;
};

// Every list distinguishes absent (std::nullopt, written as null) from present but empty
// (written as []): the two give different canonical texts and so different contract IDs.
struct Clause {
  std::string id;
  std::string name;
  Trigger trigger;
  std::optional<std::vector<Condition>> conditions;
  std::optional<std::vector<Action>> actions;

  bool operator==(const Clause&) const = default;
};

struct ContractSpec {
  std::string schema;
  std::string name;
  std::string description;
  std::string author;
  std::string network;
  std::optional<std::vector<Param>> params;
  std::optional<std::vector<Clause>> clauses;
  int64_t created_at = 0;  // Unix seconds

  bool operator==(const ContractSpec&) const = default;
};

// JSON in field order, with the omission rules of each record ("required" only when true;
// empty refs, values, to, amount, splits and note left out; absent lists as null).
void WriteJson(base::JsonWriter& w, const Param& p);
void WriteJson(base::JsonWriter& w, const Trigger& t);
void WriteJson(base::JsonWriter& w, const Condition& c);
void WriteJson(base::JsonWriter& w, const Action& a);
void WriteJson(base::JsonWriter& w, const Clause& c);
void WriteJson(base::JsonWriter& w, const ContractSpec& s);

// Reads a specification at the cursor. Member names match exactly or else without regard to
// case, unknown members are skipped, a missing or null member keeps its zero value (a missing or
// null list stays absent), and null stands for a zero record wherever a record is expected. A
// value of the wrong JSON type anywhere is an error.
base::Status ReadSpec(base::JsonIn& in, ContractSpec& out);
// The same for a whole text holding one value.
base::Result<ContractSpec> SpecFromJson(std::string_view text);

}  // namespace zelk::zelkscript
