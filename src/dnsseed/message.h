// The slice of the DNS message format (RFC 1035) that the seeder speaks: one question in, that
// question and A records out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "dnsseed/addrs.h"

namespace zelk::dnsseed {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint16_t kTypeA = 1;
// RFC 1035 3.1: label and length octets of a name, the final zero included.
inline constexpr size_t kMaxNameOctets = 255;

struct Question {
  std::string name;  // labels joined with ".", bytes as received
  uint16_t qtype = 0;
  size_t end = 0;  // offset just after QCLASS
};

// The first question of a message. nullopt when the message is shorter than a header, the
// name runs out of bytes, uses a compression pointer or a reserved label kind, is longer than
// kMaxNameOctets, or QTYPE and QCLASS are missing.
std::optional<Question> parseQuestion(base::ByteView msg);

// The reply to `query`: its header and first question (up to `end`), marked as a response
// (AA when `in_zone`, RD echoed, RA set, RCODE 0) and carrying exactly one question, then an
// A record with `ttl` per address when the name is in the zone and `qtype` is A. Any further
// sections of the query are dropped.
base::Bytes buildResponse(base::ByteView query, size_t end, uint16_t qtype, bool in_zone,
                          std::span<const IPv4> addrs, uint32_t ttl);

}  // namespace zelk::dnsseed
