/*
 * Byte aliases shared by the base code, plus views that reread text as bytes and back without
 * copying; each view borrows the other's storage and must not outlive it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::base {

using Bytes = std::vector<uint8_t>;
using Hash32 = std::array<uint8_t, 32>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace zelk::base
