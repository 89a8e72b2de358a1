/*
 * Parses and prints coin amounts in flux, the integer unit with 100,000,000 per coin, and reads
 * the wall clock. ParseAmount trims white space and splits at the first point. It reads the whole
 * coins and a fraction right-padded to eight digits, then checks that the total fits in 64 bits.
 * FormatAmount turns flux back into coins with eight decimals.
 */
#include "cli/amount.h"

#include <chrono>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "cli/version.h"

namespace zelk::cli {
namespace {

// Unicode White_Space, the set Go's unicode.IsSpace uses.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Strips white space runes from both ends; an invalid byte decodes as U+FFFD, never space.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  // Every non-space rune moves end forward, so the result runs from the first non-space rune to
  // the last. Empty or all-space input gives an empty view.
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (!IsSpace(d.rune)) {
      if (!seen) begin = i;
      seen = true;
      end = i + static_cast<size_t>(d.width);
    }
    i += static_cast<size_t>(d.width);
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    // Only ASCII digits pass; signs, points and exponents fail.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits into a 64-bit value; false when empty, not all digits, or too large.
bool ParseDigits(std::string_view s, uint64_t& out) {
  if (s.empty() || !AllDigits(s)) return false;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This rejects any step where v*10+d would exceed UINT64_MAX, e.g. "18446744073709551616"
    // fails on its last digit.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

base::Result<uint64_t> ParseAmount(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Error messages quote the trimmed text, not the raw input.
  auto invalid = [&] { return base::Fail("invalid amount " + base::GoQuote(t)); };

  std::string_view whole = t;
  std::string_view frac;
  bool has_point = false;
  // Only the first point splits the text. In "1.2.3" the fraction is "2.3", which then fails the
  // digit check.
  if (size_t dot = t.find('.'); dot != std::string_view::npos) {
    whole = t.substr(0, dot);
    frac = t.substr(dot + 1);
    has_point = true;
  }

  uint64_t coins = 0;
  // An empty whole part fails, so ".5" is invalid while "12." parses as 12 coins.
  if (!ParseDigits(whole, coins)) return invalid();

  uint64_t fraction = 0;
  if (has_point) {
    if (frac.size() > static_cast<size_t>(kAmountDecimals)) {
      return base::Fail(fmt::format("amount has more than {} decimal places", kAmountDecimals));
    }
    // For "12.5" the fraction "5" pads to "50000000", giving 12 * 100,000,000 + 50,000,000 =
    // 1,250,000,000 flux.
    std::string padded(frac);
    padded.resize(kAmountDecimals, '0');
    if (!ParseDigits(padded, fraction)) return invalid();
  }

  // The bound is checked before multiplying, so a total above UINT64_MAX never wraps.
  if (coins > (UINT64_MAX - fraction) / kFluxPerCoin) return invalid();
  return coins * kFluxPerCoin + fraction;
}

std::string FormatAmount(uint64_t flux) {
  // For example, 150,000,000 flux prints as "1.50000000" followed by the ticker.
  return fmt::format("{}.{:08d} {}", flux / kFluxPerCoin, flux % kFluxPerCoin, kTicker);
}

int64_t Timestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds toward negative infinity, so a fractional second never rounds up.
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

}  // namespace zelk::cli
