/*
 * Produces Go's float text in two steps. ShortestDigits gets the shortest round-trip digits from
 * std::to_chars in scientific form and records them as a digit string plus a point position;
 * FixedFromShortest or ExpFromShortest then lays those out. The 'g' and JSON forms pick the layout
 * by exponent or magnitude, and only 'f' with a precision formats straight through to_chars.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelk::base {
namespace {

// x = 0.d1d2d3... * 10^point, with the fewest digits that read back as x.
struct Shortest {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};

Shortest ShortestDigits(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"
  Shortest out;
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Scientific form has one digit before the point, so point is the exponent plus one: 1.2345e+03
  // gives digits 12345 and point 4, meaning 0.12345 * 10^4.
  out.point = exp + 1;
  if (out.digits == "0") out.point = 1;
  return out;
}

bool Special(double x, std::string& out) {
  if (std::isnan(x)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out = x > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

std::string FixedFromShortest(const Shortest& d) {
  std::string out = d.negative ? "-" : "";
  int nd = static_cast<int>(d.digits.size());
  // A point at or below zero is a value under 0.1: digits 5 with point -2 gives "0." then two
  // zeros then 5, that is 0.005.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

std::string ExpFromShortest(const Shortest& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exp = d.point - 1;
  out += exp < 0 ? "e-" : "e+";
  int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

}  // namespace

std::string FormatFloatG(double x) {
  std::string special;
  if (Special(x, special)) return special;
  Shortest d = ShortestDigits(x);
  int exp = d.point - 1;
  // exp is the decimal exponent of the leading digit. 1e6 has point 7 and exp 6, so it becomes
  // 1e+06; 0.0001 has exp -4 and stays 0.0001.
  if (exp < -4 || exp >= 6) return ExpFromShortest(d);
  return FixedFromShortest(d);
}

std::string FormatFloatF(double x, int prec) {
  std::string special;
  if (Special(x, special)) return special;
  if (prec < 0) return FixedFromShortest(ShortestDigits(x));
  // Large enough for 1.8e308 with any precision a caller could sensibly ask for.
  std::string buf(static_cast<size_t>(prec) + 400, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, prec);
  if (res.ec != std::errc()) return "";
  buf.resize(static_cast<size_t>(res.ptr - buf.data()));
  return buf;
}

std::string FormatFloatE(double x) {
  std::string special;
  if (Special(x, special)) return special;
  return ExpFromShortest(ShortestDigits(x));
}

std::string FormatFloatJson(double x) {
  std::string special;
  if (Special(x, special)) return special;
  double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloatE(x);
    size_t n = s.size();
    // e-07 -> e-7, as encoding/json does; positive exponents keep their padding.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return FormatFloatF(x, -1);
}

}  // namespace zelk::base
