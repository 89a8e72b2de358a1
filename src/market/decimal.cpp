/*
 * Converts between decimal texts and counts of hundred-millionths. ParseDecimal splits at the
 * first point, builds the whole part digit by digit with overflow checks, scales it by
 * kUnitsPerCoin and adds the fraction padded to eight digits. dec and fmtf write numbers back out.
 */
#include "market/decimal.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text.h"

namespace zelk::market {
namespace {

constexpr size_t kDecimals = 8;

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Result<uint64_t> ParseDecimal(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail("empty");
  std::string_view whole = trimmed;
  std::string_view frac;
  bool has_point = false;
  // Only the first point splits the text; a second one lands in frac and fails the digit check.
  if (size_t dot = whole.find('.'); dot != std::string_view::npos) {
    frac = whole.substr(dot + 1);
    whole = whole.substr(0, dot);
    has_point = true;
  }
  if (whole.empty() || !AllDigits(whole)) return base::Fail("invalid syntax");

  constexpr uint64_t kMax = UINT64_MAX;
  uint64_t value = 0;
  for (char c : whole) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects before multiplying, because value * 10 + digit fits only while value is at most
    // (UINT64_MAX - digit) / 10.
    if (value > (kMax - digit) / 10) return base::Fail("value out of range");
    value = value * 10 + digit;
  }
  // The whole part alone may fit 64 bits while its count of hundred-millionths does not.
  if (value > kMax / kUnitsPerCoin) return base::Fail("value out of range");
  value *= kUnitsPerCoin;

  if (has_point) {
    if (frac.size() > kDecimals) return base::Fail("too many decimals");
    if (!AllDigits(frac)) return base::Fail("invalid syntax");
    uint64_t fraction = 0;
    for (size_t i = 0; i < kDecimals; ++i) {
      // Pads short fractions with zeros: "2.5" gives 200000000 + 50000000 = 250000000, and "1."
      // adds 0.
      fraction = fraction * 10 + (i < frac.size() ? static_cast<uint64_t>(frac[i] - '0') : 0);
    }
    if (fraction > kMax - value) return base::Fail("value out of range");
    value += fraction;
  }
  return value;
}

std::string dec(uint64_t units) {
  return fmt::format("{}.{:08}", units / kUnitsPerCoin, units % kUnitsPerCoin);
}

std::string fmtf(double x) { return base::FormatFloatF(x, static_cast<int>(kDecimals)); }

}  // namespace zelk::market
