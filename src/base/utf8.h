#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError with width 1 for a byte that does not begin a valid sequence
  int width;
};

// Go's utf8.DecodeRuneInString: only shortest forms of scalar values count as valid.
DecodedRune DecodeRune(std::string_view s);

void AppendUtf8(std::string& out, char32_t rune);

bool IsValidUtf8(std::string_view s);

// Each byte that does not begin a valid sequence becomes U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace zelk::base
