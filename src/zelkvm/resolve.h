// How clauses' texts become amounts, addresses, deadlines and party lists. A reference names a
// parameter by key when that parameter has a non-empty value, and is a literal otherwise.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "base/text.h"

namespace zelk::zelkvm {

using Params = std::map<std::string, std::string>;
using Approvals = std::map<std::string, int64_t>;

// A deadline that never comes: no Now is at or after it.
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// One or more ASCII digits, leading zeros allowed, at most 2^64 - 1. Nothing else.
std::optional<uint64_t> parseUnsigned(std::string_view s);

// An optional "+" or "-" and one or more ASCII digits, within the signed 64-bit range.
std::optional<int64_t> parseSigned(std::string_view s);

// A strict RFC 3339 date-time, as Unix seconds rounded down. Accepted: "YYYY-MM-DDTHH:MM:SS",
// an optional "." with one or more digits, then "Z" or "+hh:mm" / "-hh:mm". Everything is fixed
// width and must be a real moment: hours 00-23, minutes and seconds 00-59, offsets below 24
// hours and 60 minutes, days that exist in their month. One-digit fields, a comma before the
// fraction, lower-case "t" or "z" and leap seconds are refused, so every node reads the same
// texts as dates.
std::optional<int64_t> parseRfc3339(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);

// What one call has found out about its parameters' values. Clauses may name one large value
// thousands of times; each value is trimmed, read or looked up at most once per use per call,
// so a call's work follows its gas and its input size, not their product. The parameters and
// approvals must stay unchanged while the cache is in use.
class ParamCache {
 public:
  ParamCache(const Params& params, const Approvals& approvals, uint64_t max_amount)
      : params_(params), approvals_(approvals), max_amount_(max_amount) {}
  ParamCache(const ParamCache&) = delete;
  ParamCache& operator=(const ParamCache&) = delete;

  // The address the reference names, or "zelkvm: unresolved or invalid parameter: address %q".
  base::Result<std::string> address(std::string_view ref);
  // The amount the reference names, trimmed of white space; "...: amount %q" (untrimmed) when
  // it is no unsigned decimal, "zelkvm: amount overflow" when it is above max_amount.
  base::Result<uint64_t> amount(std::string_view ref);
  // Unix seconds written in decimal, or an RFC 3339 date-time; anything else, the empty text
  // included, is kNever. Never fails.
  int64_t deadline(std::string_view ref);
  // The party the reference names has an approval time other than 0.
  bool approved(std::string_view ref);
  // Whether the parameter with this key holds an approved party; nullopt when it is missing or
  // empty. The key is never read as a literal.
  std::optional<bool> paramApproved(std::string_view key);

 private:
  struct Memo {
    std::optional<std::optional<uint64_t>> amount;  // inner nullopt: no unsigned decimal
    std::optional<int64_t> deadline;
    std::optional<bool> address;
    std::optional<bool> approved;
  };

  // The memo of the parameter that ref names, or null when ref stands for itself; *value is
  // what ref resolves to either way.
  Memo* find(std::string_view ref, std::string_view* value);
  template <class T, class Read>
  T once(std::optional<T> Memo::*slot, std::string_view ref, std::string_view* value, Read read);

  const Params& params_;
  const Approvals& approvals_;
  const uint64_t max_amount_;
  // Keyed by the value's address: a value is resolved the same way whichever key names it.
  std::unordered_map<const std::string*, Memo> memos_;
};

// One-off reads for callers without a cache.
base::Result<std::string> resolveAddress(const Params& params, std::string_view ref);
base::Result<uint64_t> resolveAmount(const Params& params, std::string_view ref,
                                     uint64_t max_amount);
int64_t resolveDeadline(const Params& params, std::string_view ref);

// Calls visit on each comma-separated part of a party list, trimmed of white space, empty parts
// skipped, until visit returns false. A part is a reference; its view lives only during visit.
template <class Visit>
void forEachPart(std::string_view list, Visit visit) {
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string part = base::TrimSpace(list.substr(start, comma - start));
    if (!part.empty() && !visit(std::string_view(part))) return;
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// floor(a * b / c) with a 128-bit product; 0 when c is 0; held at 2^64 - 1 if it does not fit.
uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c);

}  // namespace zelk::zelkvm
