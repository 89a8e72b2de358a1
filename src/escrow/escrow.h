// The escrow book: two-party deals with an optional arbiter, moved through their states by
// signed actions of the parties each step allows. It records what the parties declare; it
// moves no coins and touches no chain. Everything lives in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authsig/signed_action.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/rwlock.h"

namespace zelk::base {
class JsonIn;
}

namespace zelk::escrow {

// Released and refunded are final.
enum class Status { kCreated, kFunded, kDisputed, kReleased, kRefunded };

// "created", "funded", "disputed", "released" or "refunded".
std::string_view StatusText(Status s);

struct Event {
  int64_t At = 0;      // Unix milliseconds
  std::string By;      // the address that took the step
  std::string Action;  // "created", "fund", "release", "refund" or "dispute"
  std::string Note;

  bool operator==(const Event&) const = default;
};

struct Escrow {
  std::string ID;  // "esc_" and 24 lower-case hexadecimal characters
  std::string Buyer;
  std::string Seller;
  std::string Arbiter;  // empty for none
  uint64_t Amount = 0;  // flux, above 0
  std::string Memo;
  escrow::Status Status = escrow::Status::kCreated;
  int64_t CreatedAt = 0;      // Unix milliseconds, like the other times
  int64_t FundedAt = 0;       // 0 until funded
  int64_t ResolvedAt = 0;     // 0 until released or refunded
  std::vector<Event> Events;  // oldest first; the first is "created" by the buyer

  bool operator==(const Escrow&) const = default;
};

struct CreateInput {
  std::string Buyer;
  std::string Seller;
  std::string Arbiter;
  uint64_t Amount = 0;
  std::string Memo;
};

// Returns the current time in Unix milliseconds.
using Clock = std::function<int64_t()>;

class Service {
 public:
  // Without a clock the system clock is used.
  explicit Service(Clock clock = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Checks, in order: "escrow: invalid buyer address", "escrow: invalid seller address",
  // "escrow: invalid arbiter address" (a non-empty arbiter only),
  // "escrow: amount must be positive". Needs no signature; the fields are kept as given.
  base::Result<Escrow> Create(const CreateInput& in);

  std::optional<Escrow> Get(std::string_view id) const;

  // Every escrow in which the address is buyer, seller or arbiter, each once, in no defined
  // order; empty when none.
  std::vector<Escrow> ListFor(std::string_view address) const;

  // Each step is authorised by a signed action over "escrow:<action>:<id>" from an allowed
  // party. Errors, in order: "escrow: not found"; "escrow: cannot <action> a <status>
  // escrow" when the current status does not permit the step (whatever the signature); the
  // signed-action error as it is. A failed step changes nothing.
  // Fund: created -> funded, by the buyer.
  base::Result<Escrow> Fund(std::string_view id, const authsig::SignedAction& signed_action);
  // Release: funded or disputed -> released, by the buyer or the arbiter.
  base::Result<Escrow> Release(std::string_view id, const authsig::SignedAction& signed_action,
                               std::string_view note);
  // Refund: funded or disputed -> refunded, by the seller or the arbiter.
  base::Result<Escrow> Refund(std::string_view id, const authsig::SignedAction& signed_action,
                              std::string_view note);
  // Dispute: funded -> disputed, by the buyer or the seller, never the arbiter.
  base::Result<Escrow> Dispute(std::string_view id, const authsig::SignedAction& signed_action,
                               std::string_view note);

 private:
  base::Result<Escrow> transition(std::string_view id, std::string_view action,
                                  const authsig::SignedAction& signed_action, std::string_view note,
                                  Status target, std::initializer_list<Status> permitted,
                                  std::span<const std::string> allowed);

  mutable base::RWLock mu_;
  Clock clock_;
  std::map<std::string, Escrow, std::less<>> escrows_;
};

std::unique_ptr<Service> New();

// Members in field order; "arbiter" is left out when empty, "fundedAt" and "resolvedAt" when
// 0, an event's "note" when empty.
void WriteJson(base::JsonWriter& w, const Event& e);
void WriteJson(base::JsonWriter& w, const Escrow& e);
// A list of escrows; an empty list is written as null.
void WriteJson(base::JsonWriter& w, const std::vector<Escrow>& list);

// Members "buyer", "seller", "arbiter", "amount", "memo" read at the cursor by Go's decoding
// rules: names match exactly or else without regard to case, unknown members are skipped,
// absent or null members stay as they were, null leaves out unchanged.
base::Status ReadCreateInput(base::JsonIn& in, CreateInput& out);

}  // namespace zelk::escrow
