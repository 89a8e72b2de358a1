/*
 * Decodes and encodes UTF-8 the way Go does. DecodeRune accepts only shortest forms of scalar
 * values and reports each rejected byte as U+FFFD with width 1. IsValidUtf8 and ToValidUtf8 test
 * for exactly that pair, so an encoded U+FFFD in the input, which decodes with width 3, counts as
 * valid and is kept.
 */
#include "base/utf8.h"

namespace zelk::base {

DecodedRune DecodeRune(std::string_view s) {
  // This is the only case that returns width 0, so callers that advance by width must stop on
  // empty input.
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // Lead bytes C0 and C1 could only encode values below 0x80, so they are rejected as overlong.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0 the second byte must be at least A0, which rejects values below 0x800. After ED it
    // must be at most 9F, which rejects D800–DFFF.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 the second byte must be at least 90, which rejects values below 0x10000. After F4
    // it must be at most 8F, which keeps values at or below 0x10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                    (b(3) & 0x3F)),
              4};
    }
  }
  // Stray continuation bytes, leads F5–FF and truncated or broken sequences all return width 1, so
  // decoding resumes at the next byte. For example, E2 82 at the end of the input yields two
  // errors.
  return {kRuneError, 1};
}

void AppendUtf8(std::string& out, char32_t r) {
  // Values out of range or in the surrogate range are written as U+FFFD. For example, 0x20AC
  // encodes as E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) return false;
    i += static_cast<size_t>(d.width);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    // Each rejected byte becomes the three bytes of U+FFFD; valid sequences are copied unchanged.
    if (d.rune == kRuneError && d.width == 1) {
      AppendUtf8(out, kRuneError);
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

}  // namespace zelk::base
