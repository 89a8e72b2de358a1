// Go-style text helpers over UTF-8: white space is Unicode White_Space (Go's unicode.IsSpace),
// case mapping is the simple one-to-one mapping per character (Go's unicode.ToLower/ToUpper).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::base {

// Go's unicode.IsSpace: the Unicode White_Space property.
bool IsSpace(char32_t rune);

// Go's strings.TrimSpace: white space removed at both ends; invalid bytes are not white space
// and stop the trimming.
std::string TrimSpace(std::string_view s);

// Go's strings.Fields: the runs of non-white-space between white space.
std::vector<std::string> Fields(std::string_view s);

// Go's strings.ToLower / strings.ToUpper: each character mapped on its own (the Kelvin sign
// becomes "k", "ß" stays); as in Go, each byte that does not begin valid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace zelk::base
