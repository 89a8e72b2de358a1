/*
 * Formats values for the explorer's pages: fixed-point coin amounts, shortened hashes, UTC times
 * from Unix seconds, and query integers parsed by hand with overflow checks. It also escapes text
 * for HTML and for URL path segments. The HTML escapers step through UTF-8 one rune at a time, so
 * a malformed byte or a NUL becomes U+FFFD, while the path escaper works byte by byte.
 */
#include "explorer/format.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace zelk::explorer {

std::string zelkStr(uint64_t flux) {
  // With 100'000'000 flux to a coin, 123456789 gives "1.23456789".
  return fmt::format("{}.{:08d}", flux / 100'000'000, flux % 100'000'000);
}

std::string shortHash(std::string_view s) {
  if (s.size() <= 20) return std::string(s);
  // The result is 10 + 3 (the ellipsis in UTF-8) + 8 = 21 bytes.
  return std::string(s.substr(0, 10)) + "\u2026" + std::string(s.substr(s.size() - 8));
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days); exact
// for every day a 64-bit second count can name.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // This shifts the count so that day 0 is 0000-03-01; with years starting in March, the leap day
  // falls last.
  z += 719468;
  // Floor division into 400-year eras of 146097 days, so negative day counts land in the era
  // below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February are counted at the end of the March-based year, so they belong to the
  // next civil year.
  if (m <= 2) ++y;
}

}  // namespace

std::string tsStr(int64_t unix_seconds) {
  // Division truncates toward zero, so for -1 days is 0 and secs is -1. The fix-up gives day -1
  // and 86399 seconds: 1969-12-31 23:59:59 UTC.
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // Years are written with at least four digits, a minus sign before negative ones.
  std::string y = year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year);
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", y, month, day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

int64_t queryInt(const httpx::Request& r, std::string_view name, int64_t def, int64_t max) {
  std::string text = r.Query(name);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  // Magnitudes up to 2^63 fit: 2^63 itself is only valid negative, and then is refused anyway.
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // This keeps v * 10 + digit at or below 2^63 without overflowing. A positive
    // "9223372036854775808" passes here and is refused just below.
    if (v > (uint64_t{1} << 63) / 10 || v * 10 > (uint64_t{1} << 63) - digit) return def;
    v = v * 10 + digit;
  }
  if (negative || v == 0 || v > static_cast<uint64_t>(INT64_MAX)) return def;
  auto n = static_cast<int64_t>(v);
  return n > max ? max : n;
}

namespace {

std::string escapeHtml(std::string_view s, bool attribute) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    // Only a one-byte error counts as malformed. Any other rune, including a U+FFFD written out in
    // full, goes to the switch and is copied as written.
    if (d.rune == base::kRuneError && d.width == 1) {
      out += "\uFFFD";
    } else {
      switch (d.rune) {
        case 0: out += "\uFFFD"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        // Inside an attribute, white space other than the blank is kept as written and the
        // value stays on one line.
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\r': out += attribute ? "&#13;" : "\r"; break;
        case '\f': out += attribute ? "&#12;" : "\f"; break;
        default: out.append(s.substr(0, static_cast<size_t>(d.width)));
      }
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return out;
}

bool keptInSegment(unsigned char c) {
  // ASCII letters, digits and the listed marks are kept; every byte of 0x80 or above is encoded.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escapeText(std::string_view s) { return escapeHtml(s, false); }

std::string escapeAttr(std::string_view s) { return escapeHtml(s, true); }

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // For example "/" becomes "%2F", a space "%20", and "é" "%C3%A9", one escape for each UTF-8
      // byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace zelk::explorer
