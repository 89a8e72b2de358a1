// Go's textual float forms, byte for byte: strconv.FormatFloat and the float64 form of
// encoding/json. Shortest forms are the fewest digits that read back as the same double.
#pragma once

#include <string>

namespace zelk::base {

// strconv.FormatFloat(x, 'g', -1, 64), which is also fmt's %v of a float64: plain digits while
// the decimal exponent lies in [-4, 6), else mantissa "e" sign and at least two exponent
// digits (1e+06, 1.234567e+06, 1e-05). NaN, +Inf and -Inf as Go writes them.
std::string FormatFloatG(double x);

// strconv.FormatFloat(x, 'f', prec, 64): prec digits after the point (rounded half to even on
// the exact binary value, as Go does), or the shortest form when prec < 0. %.2f is prec 2.
std::string FormatFloatF(double x, int prec);

// strconv.FormatFloat(x, 'e', -1, 64): shortest mantissa, exponent with at least two digits.
std::string FormatFloatE(double x);

// encoding/json's float64 form: shortest 'f' unless 0 < |x| < 1e-6 or |x| >= 1e21, then
// shortest 'e' with a one-digit negative exponent left unpadded (1e-7, 1e+21). The caller
// rejects NaN and infinities; they come back as "NaN", "+Inf", "-Inf".
std::string FormatFloatJson(double x);

}  // namespace zelk::base
