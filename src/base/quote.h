#pragma once

#include <string>
#include <string_view>

namespace zelk::base {

// Go's strconv.Quote (the %q verb): backslash escapes, \x for invalid bytes, \u or \U for
// runes that are not printable.
std::string GoQuote(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsGoPrint(char32_t rune);

}  // namespace zelk::base
