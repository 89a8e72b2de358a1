/*
 * Holds the built-in contract templates and the editor's palettes of trigger, condition and action
 * kinds, all in fixed arrays that live for the whole process. Each template pairs its catalogue
 * text with a builder function. Every call to that builder assembles a new ContractSpec from Base,
 * the parameter list made with P and clauses made with C. Clause fields such as "amount" or
 * "deadline" are references that the VM later resolves against the parameters of the same name.
 * The palettes are plain lists that WriteJson serialises item by item.
 */
#include "zelkscript/templates.h"

#include <array>
#include <string>

#include "base/json_writer.h"

namespace zelk::zelkscript {
namespace {

// Named flags so the last argument of each P call reads as required or optional rather than a bare
// bool.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// Param keeps its value before the required flag, so P reorders its arguments to match. An omitted
// value is empty, and the VM then reads any reference to that parameter as literal text until a
// value is set.
Param P(std::string key, std::string label, std::string type, bool required,
        std::string value = "") {
  return Param{std::move(key), std::move(label), std::move(type), std::move(value), required};
}

// Every template clause has exactly one condition and one action.
Clause C(std::string id, std::string name, Trigger trigger, Condition condition,
         std::string action, std::string to, std::string amount) {
  // Both lists are engaged even though each holds one entry. The VM skips a clause whose actions
  // are absent and treats absent conditions as holding.
  Clause c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.trigger = std::move(trigger);
  c.conditions = std::vector<Condition>{std::move(condition)};
  Action a;
  a.type = std::move(action);
  a.to = std::move(to);
  a.amount = std::move(amount);
  c.actions = std::vector<Action>{std::move(a)};
  return c;
}

// Fills only the header fields; callers add params and clauses afterwards. created_at is stored as
// given, with no check or conversion.
ContractSpec Base(std::string_view author, int64_t created_at, std::string name,
                  std::string description, std::string network) {
  ContractSpec s;
  s.schema = "zelkscript/v1";
  s.name = std::move(name);
  s.description = std::move(description);
  s.author = std::string(author);
  s.network = std::move(network);
  s.created_at = created_at;
  return s;
}

// The deadline parameter starts empty, so the refund clause's reference "deadline" resolves to the
// literal text "deadline". That text is no number or date, so it reads as kNever and the refund
// cannot fire until a deadline value is supplied. Release needs an approval call and at least one
// of buyer or arbiter to have approved.
ContractSpec MilestoneEscrow(std::string_view author, int64_t created_at) {
  ContractSpec s = Base(author, created_at, "Milestone Escrow",
                        "Two-party escrow with arbiter fallback.", "earth");
  s.params = std::vector<Param>{
      P("buyer", "Buyer", "address", kRequired),
      P("seller", "Seller", "address", kRequired),
      P("arbiter", "Arbiter", "address", kOptional),
      P("amount", "Amount (flux)", "amount", kRequired),
      P("deadline", "Refund deadline", "date", kOptional),
  };
  s.clauses = std::vector<Clause>{
      C("release", "Release to seller", {"on_approval", "buyer"},
        {"any_approved", "buyer,arbiter", ""}, "release", "seller", "amount"),
      C("refund", "Refund buyer after deadline", {"on_deadline", "deadline"},
        {"after", "deadline", ""}, "refund", "buyer", "amount"),
  };
  return s;
}

// A single clause: once the unlock date is at or before the run's current time, the whole amount
// transfers to the beneficiary.
ContractSpec TimelockVesting(std::string_view author, int64_t created_at) {
  ContractSpec s = Base(author, created_at, "Time-Locked Vesting",
                        "Funds unlock to the beneficiary after a date.", "earth");
  s.params = std::vector<Param>{
      P("beneficiary", "Beneficiary", "address", kRequired),
      P("amount", "Amount (flux)", "amount", kRequired),
      P("unlock", "Unlock date", "date", kRequired),
  };
  s.clauses = std::vector<Clause>{
      C("unlock", "Unlock to beneficiary", {"on_deadline", "unlock"}, {"after", "unlock", ""},
        "transfer", "beneficiary", "amount"),
  };
  return s;
}

// The payout clause fires on an approval call only when signerA and signerB have both approved,
// and it pays the full amount to the payee.
ContractSpec MultisigTreasury(std::string_view author, int64_t created_at) {
  ContractSpec s =
      Base(author, created_at, "Multisig Treasury", "Quorum-controlled payout.", "earth");
  s.params = std::vector<Param>{
      P("signerA", "Signer A", "address", kRequired),
      P("signerB", "Signer B", "address", kRequired),
      P("signerC", "Signer C", "address", kOptional),
      P("payee", "Payee", "address", kRequired),
      P("amount", "Amount (flux)", "amount", kRequired),
  };
  s.clauses = std::vector<Clause>{
      C("payout", "Quorum payout", {"on_approval", "signerA"},
        {"all_approved", "signerA,signerB", ""}, "transfer", "payee", "amount"),
  };
  return s;
}

// destination defaults to "mars". The clause's trigger and condition both use the reference text
// "destination".
ContractSpec InterplanetaryTransfer(std::string_view author, int64_t created_at) {
  ContractSpec s = Base(author, created_at, "Interplanetary Delayed Transfer",
                        "Light-time-aware settlement between worlds.", "interplanetary");
  s.params = std::vector<Param>{
      P("recipient", "Recipient", "address", kRequired),
      P("amount", "Amount (flux)", "amount", kRequired),
      P("destination", "Destination body", "text", kRequired, "mars"),
  };
  s.clauses = std::vector<Clause>{
      C("settle", "Settle after light delay", {"on_light_time", "destination"},
        {"light_time_elapsed", "destination", ""}, "transfer", "recipient", "amount"),
  };
  return s;
}

// period defaults to "30d". The charge clause also requires the subscriber to have approved before
// it pays the merchant.
ContractSpec Subscription(std::string_view author, int64_t created_at) {
  ContractSpec s = Base(author, created_at, "Subscription",
                        "Recurring period payout to a merchant.", "earth");
  s.params = std::vector<Param>{
      P("subscriber", "Subscriber", "address", kRequired),
      P("merchant", "Merchant", "address", kRequired),
      P("amount", "Per-period amount (flux)", "amount", kRequired),
      P("period", "Period", "duration", kRequired, "30d"),
  };
  s.clauses = std::vector<Clause>{
      C("charge", "Charge period", {"on_deadline", "period"}, {"signed_by", "subscriber", ""},
        "transfer", "merchant", "amount"),
  };
  return s;
}

// The dashes below are U+2014 EM DASH.
constexpr std::array<Template, 5> kTemplates{{
    {"milestone-escrow", "Milestone Escrow", "Commerce",
     "Buyer funds the contract; funds release to the seller on buyer (or arbiter) approval, "
     "otherwise refund after a deadline.",
     &MilestoneEscrow},
    {"timelock-vesting", "Time-Locked Vesting", "Treasury",
     "Lock ZELK for a beneficiary until a release date \u2014 vesting, savings, or a trust.",
     &TimelockVesting},
    {"multisig-treasury", "Multisig Treasury", "Treasury",
     "Funds move only when a quorum of signers approves \u2014 a shared business or DAO wallet.",
     &MultisigTreasury},
    {"interplanetary-transfer", "Interplanetary Delayed Transfer", "Interplanetary",
     "A transfer that only finalizes once the round-trip light delay to the destination world "
     "has elapsed \u2014 settlement that respects physics.",
     &InterplanetaryTransfer},
    {"subscription", "Subscription", "Commerce",
     "Recurring merchant payment that the subscriber can cancel; pays out each period.",
     &Subscription},
}};

// Every type in the three palettes is a string that triggerFires, evalCondition or runActions in
// the VM compares against. A type added here without a matching branch there would evaluate to
// false or fail as an unknown action.
constexpr std::array<PaletteItem, 6> kTriggerPalette{{
    {"manual", "Manual call", "A party invokes the clause"},
    {"on_fund", "On funding", "Contract receives ZELK"},
    {"on_approval", "On approval", "A party approves"},
    {"on_deadline", "On deadline", "A date/time is reached"},
    {"on_oracle", "On oracle event", "External data feed fires"},
    {"on_light_time", "On light-time", "Interplanetary delay elapses"},
}};

constexpr std::array<PaletteItem, 8> kConditionPalette{{
    {"always", "Always", "No condition"},
    {"signed_by", "Signed by", "Requires a party's signature"},
    {"all_approved", "All approved", "Every listed party approves"},
    {"any_approved", "Any approved", "Any listed party approves"},
    {"amount_at_least", "Amount \u2265", "Minimum funded amount"},  // GREATER-THAN OR EQUAL TO
    {"before", "Before", "Earlier than a deadline"},
    {"after", "After", "Later than a date"},
    {"light_time_elapsed", "Light-time elapsed", "Round-trip light delay passed"},
}};

constexpr std::array<PaletteItem, 6> kActionPalette{{
    {"transfer", "Transfer", "Send ZELK to a party"},
    {"release", "Release escrow", "Release held funds"},
    {"refund", "Refund", "Return funds to payer"},
    {"split", "Split", "Distribute by weights"},
    {"lock", "Lock", "Hold funds in the contract"},
    {"notify", "Notify", "Emit an event/webhook"},
}};

}  // namespace

// The span views static storage, so it and any Template pointer taken from it stay valid for the
// life of the process.
std::span<const Template> Templates() { return kTemplates; }

// A linear scan over the five entries; a miss, including an empty id, gives nullptr.
const Template* TemplateByID(std::string_view id) {
  for (const Template& t : kTemplates) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::span<const PaletteItem> TriggerPalette() { return kTriggerPalette; }
std::span<const PaletteItem> ConditionPalette() { return kConditionPalette; }
std::span<const PaletteItem> ActionPalette() { return kActionPalette; }

// Writes the three fields in a fixed order: type, label, hint.
void WriteJson(base::JsonWriter& w, const PaletteItem& item) {
  w.BeginObject();
  w.Key("type").String(item.type);
  w.Key("label").String(item.label);
  w.Key("hint").String(item.hint);
  w.EndObject();
}

}  // namespace zelk::zelkscript
