/*
 * Turns the texts in clauses into numbers, times, addresses and approval answers. find decides
 * whether a reference names a non-empty parameter or stands for itself. once then resolves the
 * text, keeping the answer per parameter value in a Memo for one ParamCache. address, amount,
 * deadline and approved each supply only their own parser to once. The standalone parsers
 * parseUnsigned, parseSigned and parseRfc3339 use strict formats, so every node reads the same
 * text the same way. The resolve* functions build a throwaway cache with no approvals for one-off
 * reads.
 */
#include "zelkvm/resolve.h"

#include <string>

#include "base/quote.h"
#include "base/text.h"
#include "wallet/keys.h"
#include "zelkvm/vm.h"

namespace zelk::zelkvm {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at s[pos...], as a number.
std::optional<unsigned> fixedDigits(std::string_view s, size_t pos, size_t n) {
  // The first test keeps the subtraction from wrapping when pos lies past the end.
  if (pos > s.size() || s.size() - pos < n) return std::nullopt;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

bool isLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must already be in 1 to 12. parseRfc3339 checks the month before it calls this.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Empty approvals for the one-off resolvers, which never ask about approvals.
const Approvals kNoApprovals;

std::unexpected<base::Error> unresolved(std::string_view what, std::string_view v) {
  std::string m(kErrUnresolvedParameter);
  m += ": ";
  m += what;
  m += ' ';
  m += base::GoQuote(v);
  return base::Fail(std::move(m));
}

}  // namespace

std::optional<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying. If v exceeds (2^64 - 1 - d) / 10, then v * 10 + d would exceed
    // 2^64 - 1.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parseSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseUnsigned(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
  }
  // The magnitude of INT64_MIN does not fit in int64_t, so that value is returned directly instead
  // of negated.
  if (*magnitude > kMax + 1) return std::nullopt;
  if (*magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(*magnitude);
}

int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Howard Hinnant's days_from_civil: years counted from March so the leap day comes last.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                          // [0, 399]
  const int64_t mp = month > 2 ? month - 3 : month + 9;                       // [0, 11]
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;    // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                  // [0, 146096]
  // For 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 10, doy = 306 and doe = 135080. Then 4 *
  // 146097 + 135080 = 719468, and subtracting the constant gives 0.
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> parseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS is 19 fixed bytes.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  auto year = fixedDigits(s, 0, 4), month = fixedDigits(s, 5, 2), day = fixedDigits(s, 8, 2);
  auto hour = fixedDigits(s, 11, 2), minute = fixedDigits(s, 14, 2),
       second = fixedDigits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is range-checked first. The || short-circuits, so daysInMonth never sees month 0 or
  // 13.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) {
    return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  size_t pos = 19;
  if (s[pos] == '.') {
    // The fraction only has to be well formed: rounding down to the second drops it.
    size_t start = ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    if (pos == start) return std::nullopt;
  }
  // The offset or Z must follow, so running out of text here is rejected before s[pos] is read.
  if (pos >= s.size()) return std::nullopt;

  int64_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // The signed offset must be exactly the last six bytes, as "+hh:mm".
    if (s.size() - pos != 6 || s[pos + 3] != ':') return std::nullopt;
    auto oh = fixedDigits(s, pos + 1, 2), om = fixedDigits(s, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = static_cast<int64_t>(*oh) * 3600 + static_cast<int64_t>(*om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Four-digit years keep every term far inside 64 bits.
  const int64_t days = daysFromCivil(*year, *month, *day);
  const int64_t local = days * 86400 + static_cast<int64_t>(*hour) * 3600 +
                        static_cast<int64_t>(*minute) * 60 + static_cast<int64_t>(*second);
  // The offset is subtracted to reach UTC. For "1970-01-02T00:00:00+01:00", local is 86400 and the
  // result is 86400 - 3600 = 82800.
  return local - offset;
}

ParamCache::Memo* ParamCache::find(std::string_view ref, std::string_view* value) {
  // A key whose value is empty behaves exactly like an absent key, and the reference stands for
  // itself.
  auto it = params_.find(std::string(ref));
  if (it == params_.end() || it->second.empty()) {
    *value = ref;
    return nullptr;
  }
  *value = it->second;
  // std::map nodes do not move, so the value's address stays a stable key while params_ is
  // unchanged.
  return &memos_[&it->second];
}

template <class T, class Read>
T ParamCache::once(std::optional<T> Memo::*slot, std::string_view ref, std::string_view* value,
                   Read read) {
  Memo* memo = find(ref, value);
  // Literal references are resolved every time; only parameter values are memoised.
  if (memo == nullptr) return read(*value);
  std::optional<T>& known = memo->*slot;
  if (!known) known.emplace(read(*value));
  return *known;
}

base::Result<std::string> ParamCache::address(std::string_view ref) {
  std::string_view v;
  auto valid = [](std::string_view v) { return wallet::ValidateAddress(v); };
  if (!once(&Memo::address, ref, &v, valid)) return unresolved("address", v);
  return std::string(v);
}

base::Result<uint64_t> ParamCache::amount(std::string_view ref) {
  std::string_view v;
  auto amount = once(&Memo::amount, ref, &v,
                     [](std::string_view v) { return parseUnsigned(base::TrimSpace(v)); });
  if (!amount) return unresolved("amount", v);
  // The memo keeps the parsed number, so this limit check still runs on every read.
  if (*amount > max_amount_) return base::Fail(std::string(kErrAmountOverflow));
  return *amount;
}

int64_t ParamCache::deadline(std::string_view ref) {
  std::string_view v;
  return once(&Memo::deadline, ref, &v, [](std::string_view v) {
    const std::string t = base::TrimSpace(v);
    if (t.empty()) return kNever;
    // Plain integers are tried first, so "-5" is Unix second -5 and a date text falls through to
    // the RFC 3339 parser.
    if (auto unix = parseSigned(t)) return *unix;
    if (auto unix = parseRfc3339(t)) return *unix;
    return kNever;
  });
}

bool ParamCache::approved(std::string_view ref) {
  std::string_view v;
  return once(&Memo::approved, ref, &v, [this](std::string_view v) {
    auto it = approvals_.find(std::string(v));
    return it != approvals_.end() && it->second != 0;
  });
}

std::optional<bool> ParamCache::paramApproved(std::string_view key) {
  std::string_view v;
  // Only a reference that names a non-empty parameter goes on to approved. The key is never read
  // as a literal.
  if (find(key, &v) == nullptr) return std::nullopt;
  return approved(key);
}

base::Result<std::string> resolveAddress(const Params& params, std::string_view ref) {
  // max_amount is passed as 0 because only amount reads it.
  return ParamCache(params, kNoApprovals, 0).address(ref);
}

base::Result<uint64_t> resolveAmount(const Params& params, std::string_view ref,
                                     uint64_t max_amount) {
  return ParamCache(params, kNoApprovals, max_amount).amount(ref);
}

int64_t resolveDeadline(const Params& params, std::string_view ref) {
  return ParamCache(params, kNoApprovals, 0).deadline(ref);
}

uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c) {
  if (c == 0) return 0;
  // The 128-bit product cannot overflow. Only the quotient can exceed 64 bits, and then it is
  // clamped.
  const unsigned __int128 q = static_cast<unsigned __int128>(a) * b / c;
  return q > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(q);
}

}  // namespace zelk::zelkvm
