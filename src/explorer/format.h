// How the explorer writes values: amounts, shortened hashes, times, query numbers, and the
// three escapers every text from the chain passes through before it reaches a page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "httpx/request.h"

namespace zelk::explorer {

// Flux as whole coins, a point and exactly eight digits: 5000000000 is "50.00000000".
std::string zelkStr(uint64_t flux);

// Texts of at most 20 bytes unchanged; longer ones as their first 10 bytes, "…" and their
// last 8 bytes.
std::string shortHash(std::string_view s);

// A Unix second as "2006-01-02 15:04:05 UTC", for every 64-bit value.
std::string tsStr(int64_t unix_seconds);

// The first value of the query parameter as a positive decimal integer, capped at `max`; the
// default when it is missing, empty, malformed, out of the 64-bit range, 0 or negative.
int64_t queryInt(const httpx::Request& r, std::string_view name, int64_t def, int64_t max);

// Text between tags: the HTML special characters as entities, NUL and bytes that are not
// UTF-8 as U+FFFD.
std::string escapeText(std::string_view s);
// The value of a double-quoted attribute (the same characters are escaped).
std::string escapeAttr(std::string_view s);
// One URL path segment: everything but unreserved characters and "$&+:=@" percent-encoded,
// "/" "?" "#" and "%" included, so the link leads back to the same segment.
std::string escapePathSegment(std::string_view s);

}  // namespace zelk::explorer
