#include "base/text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace zelk::base {
namespace {

// The byte length of the white space rune at the start of s, or 0.
size_t SpaceWidth(std::string_view s) {
  DecodedRune d = DecodeRune(s);
  if (d.width == 0 || (d.rune == kRuneError && d.width == 1)) return 0;
  return IsSpace(d.rune) ? static_cast<size_t>(d.width) : 0;
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // An invalid byte decodes to U+FFFD, which maps to itself.
    AppendUtf8(out, map(d.rune));
    i += static_cast<size_t>(d.width);
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t rune) { return u_isUWhiteSpace(static_cast<UChar32>(rune)) != 0; }

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (size_t w = SpaceWidth(s.substr(start))) start += w;
  // Walk forward so that invalid bytes are judged exactly as when reading from the front.
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    if (size_t w = SpaceWidth(s.substr(i))) {
      i += w;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    i += static_cast<size_t>(d.width);
    end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (size_t w = SpaceWidth(s.substr(i))) i += w;
    size_t begin = i;
    while (i < s.size() && SpaceWidth(s.substr(i)) == 0) i += static_cast<size_t>(DecodeRune(s.substr(i)).width);
    if (i > begin) out.emplace_back(s.substr(begin, i - begin));
  }
  return out;
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

}  // namespace zelk::base
