/*
 * Reads the first question of a DNS query and answers it with IPv4 records. parseQuestion joins
 * the name's uncompressed labels with dots and returns the name with the query type and the offset
 * where the question ends. buildResponse copies the query up to that offset, makes the header a
 * response and adds one A record per address.
 */
#include "dnsseed/message.h"

#include <algorithm>

namespace zelk::dnsseed {

namespace {

void Put16(base::Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void Append(base::Bytes& b, std::initializer_list<uint8_t> bytes) {
  b.insert(b.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::optional<Question> parseQuestion(base::ByteView msg) {
  if (msg.size() < kHeaderSize) return std::nullopt;
  Question q;
  size_t pos = kHeaderSize;
  bool first = true;
  for (;;) {
    if (pos >= msg.size()) return std::nullopt;
    uint8_t len = msg[pos++];
    // 0xC0 is a compression pointer, 0x40 and 0x80 are reserved label kinds.
    if (len & 0xC0) return std::nullopt;
    if (len == 0) break;
    if (msg.size() - pos < len) return std::nullopt;
    if (pos + len - kHeaderSize >= kMaxNameOctets) return std::nullopt;  // no room for the final zero
    if (!first) q.name.push_back('.');
    first = false;
    q.name.append(base::AsText(msg.subspan(pos, len)));
    pos += len;
  }
  if (msg.size() - pos < 4) return std::nullopt;
  // The class that follows is not checked.
  q.qtype = static_cast<uint16_t>(msg[pos] << 8 | msg[pos + 1]);
  q.end = pos + 4;
  return q;
}

base::Bytes buildResponse(base::ByteView query, size_t end, uint16_t qtype, bool in_zone,
                          std::span<const IPv4> addrs, uint32_t ttl) {
  base::Bytes out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  // Sets the response bit, the authoritative bit when in zone, and the query's recursion-desired
  // bit; opcode and truncation are cleared.
  out[2] = static_cast<uint8_t>(0x80 | (in_zone ? 0x04 : 0) | (query[2] & 0x01));
  out[3] = 0x80;
  // Only the first question is carried back, whatever the query counted.
  Put16(out, 4, 1);
  // ANCOUNT cannot count further.
  size_t n = in_zone && qtype == kTypeA ? std::min<size_t>(addrs.size(), 0xFFFF) : 0;
  out.reserve(end + 16 * n);
  for (size_t i = 0; i < n; ++i) {
    // Each answer is 16 bytes: a pointer to the name at offset 12, type A, class IN, then the TTL,
    // length 4 and the address.
    Append(out, {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01});
    Append(out, {static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                 static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl)});
    Append(out, {0x00, 0x04});
    out.insert(out.end(), addrs[i].begin(), addrs[i].end());
  }
  Put16(out, 6, static_cast<uint16_t>(n));
  // Nothing past the first question was copied, so there are no authority or additional records.
  Put16(out, 8, 0);
  Put16(out, 10, 0);
  return out;
}

}  // namespace zelk::dnsseed
