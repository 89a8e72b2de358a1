/*
 * Keeps the escrow book in one map under a reader-writer lock. Create checks addresses and amount,
 * draws an ID and stores the record; Get and ListFor copy records out under a shared lock. Every
 * later step reads the record to learn its parties and builds the set of allowed signers.
 * transition then finds the record again under the exclusive lock, checks the status, verifies the
 * signature over "escrow:<action>:<id>", and only then sets times and appends an event. Records
 * always leave by value.
 */
#include "escrow/escrow.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "base/clock.h"
#include "base/hex.h"
#include "wallet/keys.h"

namespace zelk::escrow {

using base::Fail;

namespace {

// "esc_" and 12 bytes of the secure random source in lower-case hexadecimal.
base::Result<std::string> newID() {
  std::array<uint8_t, 12> raw;
  // RAND_bytes reports success only by returning 1; on any other value Create fails before
  // anything is stored.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail("escrow: secure random source failed");
  }
  // 12 bytes give 24 hex characters, so every ID is 28 characters long.
  return "esc_" + base::HexEncode(raw);
}

// The parties that may release (first the buyer) or refund (first the seller): that party
// and the arbiter when there is one.
std::vector<std::string> authorizedSet(const std::string& party, const std::string& arbiter) {
  std::vector<std::string> allowed{party};
  // An empty arbiter is left out, so the empty address never enters the allowed set.
  if (!arbiter.empty()) allowed.push_back(arbiter);
  return allowed;
}

}  // namespace

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::kCreated:
      return "created";
    case Status::kFunded:
      return "funded";
    case Status::kDisputed:
      return "disputed";
    case Status::kReleased:
      return "released";
    case Status::kRefunded:
      return "refunded";
  }
  // Reached only by a value outside the five enumerators, such as one cast from an integer.
  return "";
}

// An empty clock falls back to base::NowMillis.
Service::Service(Clock clock) : clock_(clock ? std::move(clock) : Clock(base::NowMillis)) {}

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

base::Result<Escrow> Service::Create(const CreateInput& in) {
  if (!wallet::ValidateAddress(in.Buyer)) return Fail("escrow: invalid buyer address");
  if (!wallet::ValidateAddress(in.Seller)) return Fail("escrow: invalid seller address");
  if (!in.Arbiter.empty() && !wallet::ValidateAddress(in.Arbiter)) {
    return Fail("escrow: invalid arbiter address");
  }
  if (in.Amount == 0) return Fail("escrow: amount must be positive");

  const int64_t now = clock_();
  auto id = newID();
  if (!id) return Fail(id.error());
  Escrow e;
  e.ID = std::move(*id);
  e.Buyer = in.Buyer;
  e.Seller = in.Seller;
  e.Arbiter = in.Arbiter;
  e.Amount = in.Amount;
  e.Memo = in.Memo;
  e.Status = Status::kCreated;
  e.CreatedAt = now;
  // The creation event has the same time as CreatedAt and names the buyer; no signature is checked
  // for it.
  e.Events.push_back(Event{now, in.Buyer, "created", ""});

  std::unique_lock lock(mu_);
  // The map holds its own copy; the record returned is a separate one.
  escrows_[e.ID] = e;
  return e;
}

std::optional<Escrow> Service::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = escrows_.find(id);
  if (it == escrows_.end()) return std::nullopt;
  return it->second;
}

std::vector<Escrow> Service::ListFor(std::string_view address) const {
  std::vector<Escrow> out;
  // An escrow without arbiter has no party named by the empty text.
  if (address.empty()) return out;
  std::shared_lock lock(mu_);
  // Map order is ID order, and an address in two roles of one escrow still adds it once.
  for (const auto& [id, e] : escrows_) {
    if (e.Buyer == address || e.Seller == address || e.Arbiter == address) out.push_back(e);
  }
  return out;
}

base::Result<Escrow> Service::Fund(std::string_view id,
                                   const authsig::SignedAction& signed_action) {
  // The parties are read from a copy taken under the shared lock. No step here changes Buyer,
  // Seller or Arbiter, so the set stays right when transition locks again.
  auto e = Get(id);
  if (!e) return Fail("escrow: not found");
  // Only the buyer may fund; an arbiter is not added even when there is one.
  const std::vector<std::string> allowed{e->Buyer};
  return transition(id, "fund", signed_action, "", Status::kFunded, {Status::kCreated}, allowed);
}

base::Result<Escrow> Service::Release(std::string_view id,
                                      const authsig::SignedAction& signed_action,
                                      std::string_view note) {
  auto e = Get(id);
  if (!e) return Fail("escrow: not found");
  return transition(id, "release", signed_action, note, Status::kReleased,
                    {Status::kFunded, Status::kDisputed}, authorizedSet(e->Buyer, e->Arbiter));
}

base::Result<Escrow> Service::Refund(std::string_view id,
                                     const authsig::SignedAction& signed_action,
                                     std::string_view note) {
  auto e = Get(id);
  if (!e) return Fail("escrow: not found");
  return transition(id, "refund", signed_action, note, Status::kRefunded,
                    {Status::kFunded, Status::kDisputed}, authorizedSet(e->Seller, e->Arbiter));
}

base::Result<Escrow> Service::Dispute(std::string_view id,
                                      const authsig::SignedAction& signed_action,
                                      std::string_view note) {
  auto e = Get(id);
  if (!e) return Fail("escrow: not found");
  // The arbiter is left out here, unlike in Release and Refund.
  const std::vector<std::string> allowed{e->Buyer, e->Seller};
  return transition(id, "dispute", signed_action, note, Status::kDisputed, {Status::kFunded},
                    allowed);
}

base::Result<Escrow> Service::transition(std::string_view id, std::string_view action,
                                         const authsig::SignedAction& signed_action,
                                         std::string_view note, Status target,
                                         std::initializer_list<Status> permitted,
                                         std::span<const std::string> allowed) {
  std::unique_lock lock(mu_);
  auto it = escrows_.find(id);
  if (it == escrows_.end()) return Fail("escrow: not found");
  Escrow& e = it->second;
  // The status decides first, so a step the status does not permit is refused whatever its
  // signature; statuses only move forward, so a replayed step can never apply twice.
  if (std::find(permitted.begin(), permitted.end(), e.Status) == permitted.end()) {
    std::string msg = "escrow: cannot ";
    msg += action;
    msg += " a ";
    msg += StatusText(e.Status);
    msg += " escrow";
    return Fail(std::move(msg));
  }
  // For example, action "release" on "esc_" plus 24 hex gives "escrow:release:esc_…", so a
  // signature for one step or one escrow cannot pass for another.
  std::string expected = "escrow:";
  expected += action;
  expected += ':';
  expected += id;
  // A failed check returns before any field is touched, which keeps a failed step from changing
  // anything.
  if (auto st = authsig::Verify(signed_action, expected, allowed); !st) return Fail(st.error());

  const int64_t now = clock_();
  e.Status = target;
  // Dispute sets no time; only fund sets FundedAt, and only release or refund sets ResolvedAt.
  if (target == Status::kFunded) e.FundedAt = now;
  if (target == Status::kReleased || target == Status::kRefunded) e.ResolvedAt = now;
  // The event names the address carried by the signed action.
  e.Events.push_back(Event{now, signed_action.Address, std::string(action), std::string(note)});
  return e;
}

}  // namespace zelk::escrow
