// Name tags: short, human-friendly names for addresses. The first address to register a tag
// keeps it for the life of the process; anyone may resolve it. Everything lives in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authsig/signed_action.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/rwlock.h"

namespace zelk::nameservice {

struct TagRecord {
  std::string Tag;        // normalised
  std::string Address;    // the address the tag points to
  int64_t CreatedAt = 0;  // first registration, Unix milliseconds

  bool operator==(const TagRecord&) const = default;
};

// The tag as users write it, reduced to the stored form: white space trimmed at both ends;
// one leading "zelk#", then one "Zelk#", then one "ZELK#", then one "@" removed; the rest
// lower-cased by the Unicode simple case mapping.
std::string Normalize(std::string_view tag);

// Whether a normalised tag is 3 to 20 characters of a-z, 0-9 and "_".
bool IsValid(std::string_view normalized);

// Returns the current time in Unix milliseconds.
using Clock = std::function<int64_t()>;

class Registry {
 public:
  // Without a clock the system clock is used.
  explicit Registry(Clock clock = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The record of the tag as written; an invalid or unregistered tag is simply not found.
  std::optional<TagRecord> Resolve(std::string_view tag) const;

  // A tag pointing to the address; of several, the first in byte order.
  std::optional<std::string> Reverse(std::string_view address) const;

  // Registers the normalised tag for the signer's own address, authorised by a signed action
  // over "zelktag:register:<normalised tag>:<signer's address>". Errors, in order:
  // "nameservice: tag must be 3–20 chars: a–z, 0–9, _", the signed-action error as it is,
  // "nameservice: tag already taken". Registering again from the owner changes nothing and
  // returns the first registration's record.
  base::Result<TagRecord> Register(std::string_view tag,
                                   const authsig::SignedAction& signed_action);

 private:
  mutable base::RWLock mu_;
  Clock clock_;
  std::map<std::string, TagRecord, std::less<>> tags_;
  // Address -> its smallest tag, for Reverse.
  std::map<std::string, std::string, std::less<>> first_tag_;
};

std::unique_ptr<Registry> New();

// Members "tag", "address", "createdAt".
void WriteJson(base::JsonWriter& w, const TagRecord& r);

}  // namespace zelk::nameservice
