/*
 * Produces the display text and lint warnings of a specification without changing it. Render walks
 * the header lines and the params, then each clause's trigger, conditions and actions, and uses
 * RenderCondition and RenderAction for the last two. Lint first collects the param keys and then
 * checks every name a clause uses against them. Names and notes go through GoQuote, while types,
 * refs and amounts are inserted as they stand.
 */
#include "zelkscript/render.h"

#include <string_view>
#include <unordered_set>

#include "base/quote.h"
#include "base/text.h"

namespace zelk::zelkscript {
namespace {

using base::GoQuote;

// Lets a literal number such as "100" stand where a param key would otherwise be expected.
bool StartsWithDigit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

template <class T>
bool Empty(const std::optional<std::vector<T>>& list) {
  return !list || list->empty();
}

}  // namespace

std::string RenderCondition(const Condition& c) {
  const std::string& t = c.type;
  if (t == "after" || t == "before" || t == "signed_by" || t == "all_approved" ||
      t == "any_approved" || t == "light_time_elapsed") {
    // For example, type "after" with ref "deadline" gives "after(deadline)"; an empty ref still
    // gives "after()".
    return t + "(" + c.ref + ")";
  }
  if (t == "amount_at_least") return "amount >= " + c.value;
  return t;  // "always" and every unknown kind
}

std::string RenderAction(const Action& a) {
  // An empty amount shows as the word amount, so a transfer to "buyer" with no amount renders
  // "transfer(amount to buyer)".
  const std::string amt = a.amount.empty() ? "amount" : a.amount;
  const std::string& t = a.type;
  if (t == "transfer" || t == "release" || t == "refund") return t + "(" + amt + " to " + a.to + ")";
  if (t == "split") return "split(" + amt + " as " + a.splits + ")";
  if (t == "lock") return "lock(" + amt + ")";
  if (t == "notify") return "notify(" + GoQuote(a.note) + ")";
  return t;
}

std::string Render(const ContractSpec& spec) {
  std::string out;
  out += "contract " + GoQuote(spec.name) + " {\n";
  out += "  network " + spec.network + "\n";
  out += "  author " + (spec.author.empty() ? std::string("<unset>") : spec.author) + "\n";
  if (!spec.description.empty()) out += "  // " + spec.description + "\n";
  if (spec.params) {
    for (const Param& p : *spec.params) {
      out += "  param " + p.key + ": " + p.type;
      if (!p.value.empty()) out += " = " + GoQuote(p.value);
      if (p.required) out += " required";
      out += "\n";
    }
  }
  out += "\n";
  if (spec.clauses) {
    for (const Clause& c : *spec.clauses) {
      out += "  clause " + GoQuote(c.name) + " {\n";
      // Only a manual trigger omits the parentheses; any other type shows its ref in them, even
      // when the ref is empty.
      if (c.trigger.type == "manual") {
        out += "    on manual\n";
      } else {
        out += "    on " + c.trigger.type + "(" + c.trigger.ref + ")\n";
      }
      // Absent and empty condition lists both render as "when always", so the display cannot tell
      // them apart even though their contract IDs differ.
      if (Empty(c.conditions)) {
        out += "    when always\n";
      } else {
        for (const Condition& cond : *c.conditions) out += "    when " + RenderCondition(cond) + "\n";
      }
      if (c.actions) {
        for (const Action& a : *c.actions) out += "    do " + RenderAction(a) + "\n";
      }
      out += "  }\n";
    }
  }
  out += "}";
  return out;
}

std::vector<std::string> Lint(const ContractSpec& spec) {
  std::vector<std::string> warnings;
  // The set holds views into the spec's param keys, which stay alive for the whole call because
  // spec is borrowed unchanged.
  std::unordered_set<std::string_view> keys;
  if (spec.params) {
    for (const Param& p : *spec.params) keys.insert(p.key);
  }
  if (base::TrimSpace(spec.name).empty()) warnings.push_back("Contract has no name.");
  if (Empty(spec.clauses)) warnings.push_back("Contract has no clauses; it cannot do anything.");
  if (spec.params) {
    for (const Param& p : *spec.params) {
      if (p.required && p.value.empty()) {
        warnings.push_back("Required parameter " + GoQuote(p.key) + " has no value.");
      }
    }
  }
  if (!spec.clauses) return warnings;
  for (const Clause& c : *spec.clauses) {
    const std::string name = GoQuote(c.name);
    if (c.conditions) {
      for (const Condition& cond : *c.conditions) {
        // A ref may list several names separated by commas. For example, " a , 7 ,b" yields the
        // parts "a", "7" and "b" after trimming. Empty parts and parts that start with a digit
        // pass. The first unknown part adds one warning for that condition, and the loop stops.
        std::string_view rest = cond.ref;
        while (!rest.empty()) {
          size_t comma = rest.find(',');
          std::string part = base::TrimSpace(rest.substr(0, comma));
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
          if (part.empty() || keys.contains(part) || StartsWithDigit(part)) continue;
          warnings.push_back("Clause " + name + " references unknown param in " + cond.type + ".");
          break;
        }
      }
    }
    if (c.actions) {
      for (const Action& a : *c.actions) {
        // Unlike amount, "to" gets no exception for digits: any non-empty value that is not a
        // param key is reported.
        if (!a.to.empty() && !keys.contains(a.to)) {
          warnings.push_back("Clause " + name + " sends to unknown param " + GoQuote(a.to) + ".");
        }
        if (!a.amount.empty() && !keys.contains(a.amount) && !StartsWithDigit(a.amount)) {
          warnings.push_back("Clause " + name + " uses unknown amount " + GoQuote(a.amount) +
                             ".");
        }
      }
    }
    // An absent or empty action list both warn, while the earlier per-action checks simply found
    // nothing to check.
    if (Empty(c.actions)) warnings.push_back("Clause " + name + " has no actions.");
  }
  return warnings;
}

}  // namespace zelk::zelkscript
