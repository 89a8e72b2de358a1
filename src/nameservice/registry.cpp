/*
 * Reduces user-written tags to a stored form and checks it, then keeps an in-memory map from each
 * tag to the first address that registered it, plus a map from each address to its smallest tag.
 * Register verifies the signed action before taking the exclusive lock, and updates both maps
 * together under that lock. Resolve and Reverse read under a shared lock.
 */
#include "nameservice/registry.h"

#include <mutex>
#include <shared_mutex>

#include "base/clock.h"
#include "base/text.h"

namespace zelk::nameservice {

namespace {

void RemovePrefix(std::string& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
}

}  // namespace

std::string Normalize(std::string_view tag) {
  std::string s = base::TrimSpace(tag);
  // Three separate steps: "zelk#Zelk#shop" loses both prefixes, while "zELK#shop" keeps its
  // prefix and later fails the pattern.
  RemovePrefix(s, "zelk#");
  RemovePrefix(s, "Zelk#");
  RemovePrefix(s, "ZELK#");
  RemovePrefix(s, "@");
  return base::ToLower(s);
}

bool IsValid(std::string_view normalized) {
  // Sizes count bytes. Any byte outside the ASCII ranges below fails, so non-ASCII text is never
  // valid.
  if (normalized.size() < 3 || normalized.size() > 20) return false;
  for (char c : normalized) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An empty clock falls back to base::NowMillis, so clock_() can always be called.
Registry::Registry(Clock clock) : clock_(clock ? std::move(clock) : Clock(base::NowMillis)) {}

std::unique_ptr<Registry> New() { return std::make_unique<Registry>(); }

std::optional<TagRecord> Registry::Resolve(std::string_view tag) const {
  const std::string normalized = Normalize(tag);
  // An invalid tag is reported as not found without taking the lock.
  if (!IsValid(normalized)) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = tags_.find(normalized);
  if (it == tags_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Registry::Reverse(std::string_view address) const {
  std::shared_lock lock(mu_);
  auto it = first_tag_.find(address);
  if (it == first_tag_.end()) return std::nullopt;
  return it->second;
}

base::Result<TagRecord> Registry::Register(std::string_view tag,
                                           const authsig::SignedAction& signed_action) {
  const std::string normalized = Normalize(tag);
  if (!IsValid(normalized)) {
    return base::Fail("nameservice: tag must be 3–20 chars: a–z, 0–9, _");
  }
  // Checked before the lock, so a badly signed request never waits for it.
  const std::string expected = "zelktag:register:" + normalized + ":" + signed_action.Address;
  if (auto st = authsig::Verify(signed_action, expected); !st) return base::Fail(st.error());

  std::unique_lock lock(mu_);
  auto it = tags_.find(normalized);
  if (it != tags_.end()) {
    if (it->second.Address != signed_action.Address) {
      return base::Fail("nameservice: tag already taken");
    }
    // The owner gets back the stored record, CreatedAt included, and nothing is written.
    return it->second;
  }
  TagRecord record{normalized, signed_action.Address, clock_()};
  tags_.emplace(normalized, record);
  auto [first, inserted] = first_tag_.try_emplace(record.Address, normalized);
  // Keeps the smallest tag in byte order: registering "shop" and then "abc" leaves "abc" for
  // Reverse.
  if (!inserted && normalized < first->second) first->second = normalized;
  return record;
}

void WriteJson(base::JsonWriter& w, const TagRecord& r) {
  w.BeginObject();
  w.Key("tag").String(r.Tag);
  w.Key("address").String(r.Address);
  w.Key("createdAt").Int(r.CreatedAt);
  w.EndObject();
}

}  // namespace zelk::nameservice
