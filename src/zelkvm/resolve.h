// How clauses' texts become amounts, addresses, deadlines and party lists. A reference names a
// parameter by key when that parameter has a non-empty value, and is a literal otherwise.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::zelkvm {

using Params = std::map<std::string, std::string>;

// A deadline that never comes: no Now is at or after it.
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// The parameter's value when it exists and is not empty, else the reference itself.
std::string_view paramValue(const Params& params, std::string_view ref);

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

// The address the reference names, or "zelkvm: unresolved or invalid parameter: address %q".
base::Result<std::string> resolveAddress(const Params& params, std::string_view ref);

// The amount the reference names, trimmed of white space; "...: amount %q" (untrimmed) when it
// is no unsigned decimal, "zelkvm: amount overflow" when it is above max_amount.
base::Result<uint64_t> resolveAmount(const Params& params, std::string_view ref,
                                     uint64_t max_amount);

// The deadline the reference names: Unix seconds written in decimal, or an RFC 3339 date-time;
// anything else, the empty text included, is kNever. Never fails.
int64_t resolveDeadline(const Params& params, std::string_view ref);

// The comma-separated list of parties, each part trimmed and resolved; empty parts skipped.
std::vector<std::string> parties(const Params& params, std::string_view ref);

// floor(a * b / c) with a 128-bit product; 0 when c is 0; held at 2^64 - 1 if it does not fit.
uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c);

}  // namespace zelk::zelkvm
