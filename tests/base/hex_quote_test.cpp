/*
 * Tests hex encoding and decoding, Go-style quoting of strings and UTF-8 repair: encoding writes
 * lower case, decoding takes either case, and each decoding error and quoted string must match
 * Go's text byte for byte.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "base/hex.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace zelk::base {
namespace {

TEST(Hex, RoundTripAndCase) {
  Bytes b{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(HexEncode(b), "00abff10");
  // Mixed-case input decodes to the same bytes, and the empty string decodes to no bytes rather
  // than failing.
  auto d = HexDecode("00ABff10");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, b);
  EXPECT_TRUE(HexDecode("")->empty());
}

TEST(Hex, ErrorsReadLikeGo) {
  // 0g1 has odd length yet reports the bad byte, so a non-hex byte is reported ahead of the odd
  // length; only a string of valid digits gets the odd-length error.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0x01", "encoding/hex: invalid byte: U+0078 'x'"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"ab\x01", "encoding/hex: invalid byte: U+0001"},
      {"0g1", "encoding/hex: invalid byte: U+0067 'g'"},
      // Bytes above 0x7f are read as Latin-1 runes and shown in UTF-8 when printable.
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"\xa1", "encoding/hex: invalid byte: U+00A1 '\xc2\xa1'"},
      {"\xa0", "encoding/hex: invalid byte: U+00A0"},  // no-break space
      {"\xad", "encoding/hex: invalid byte: U+00AD"},  // soft hyphen
      {"\x85", "encoding/hex: invalid byte: U+0085"},  // C1 control
      {"\x7f", "encoding/hex: invalid byte: U+007F"},
      {" 0", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

// Go's strconv.IsPrint over Latin-1: 0x20-0x7e and 0xa1-0xff except the soft hyphen 0xad.
TEST(Hex, EveryNonHexByteShowsItsCharacterOnlyWhenPrintable) {
  for (int b = 0; b < 256; ++b) {
    // Hex digits of either case decode, so they have no error to check.
    if (std::isxdigit(b)) continue;
    const bool printable = (b >= 0x20 && b <= 0x7e) || (b >= 0xa1 && b != 0xad);
    std::string want = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
    if (printable) {
      want += " '";
      // Appending the byte as a code point gives its UTF-8 form, two bytes for 0x80 and up, as in
      // the 0xc3 case above.
      AppendUtf8(want, static_cast<char32_t>(b));
      want += "'";
    }
    // The bad byte sits third in an even-length string after two good digits, so the error can
    // only name that byte.
    auto r = HexDecode(std::string{'0', '0', static_cast<char>(b), '0'});
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error().message(), want) << b;
  }
}

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Node", "\"Node\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff" "a\xe2\x82", "\"\\xffa\\xe2\\x82\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xc2\xa0", "\"\\u00a0\""},          // no-break space is not printable in Go
      {"\xe2\x80\xa8", "\"\\u2028\""},      // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is a symbol
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},        // language tag (format)
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},        // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.out) << c.in;
}

TEST(Utf8, InvalidBytesBecomeReplacementOneEach) {
  // Each byte of the cut-off sequence becomes its own three-byte U+FFFD and the following ASCII
  // survives; the overlong pair likewise gives two replacements.
  EXPECT_EQ(ToValidUtf8("\xe2\x82" "A"), "\xef\xbf\xbd\xef\xbf\xbd" "A");
  EXPECT_EQ(ToValidUtf8("\xc0\x80"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
  EXPECT_TRUE(IsValidUtf8("\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace zelk::base
