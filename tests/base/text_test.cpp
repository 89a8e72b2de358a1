#include <gtest/gtest.h>

#include "base/text.h"

namespace zelk::base {
namespace {

struct Case {
  std::string in, out;
};

TEST(TrimSpace, UnicodeWhiteSpaceOnly) {
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t x y \r\n", "x y"},
      {"\xc2\x85\xc2\xa0x\xc2\xa0", "x"},                                    // NEL, NBSP
      {"\xe1\x9a\x80\xe2\x80\x80\xe3\x80\x80" "ab\xe2\x80\xa8\xe2\x81\x9f", "ab"},  // U+1680 U+2000 U+3000 / U+2028 U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},            // U+200B is not white space
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},                                    // nor is U+180E
      {"\xff x \xff", "\xff x \xff"},
      {" \xe2\x80 ", "\xe2\x80"},  // truncated U+2028 is two invalid bytes, not space
      {"  \xe2\x80\xa9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  EXPECT_EQ(Fields("  abandon \xe3\x80\x80 ability\tABLE\n"),
            (std::vector<std::string>{"abandon", "ability", "ABLE"}));
  EXPECT_EQ(Fields("one"), (std::vector<std::string>{"one"}));
  EXPECT_EQ(Fields("a\xff b"), (std::vector<std::string>{"a\xff", "b"}));
  EXPECT_TRUE(Fields("").empty());
  EXPECT_TRUE(Fields(" \xc2\xa0 ").empty());
}

TEST(CaseMapping, SimpleMappingPerCharacter) {
  const Case lower[] = {
      {"HeLLo, World 42", "hello, world 42"},
      {"\xe2\x84\xaa", "k"},                                      // Kelvin sign
      {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},   // ÀÉÎ
      {"\xc4\xb0", "i"},                                          // İ
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},   // ΣΑΣ, no final-sigma rule
      {"\xc3\x9f", "\xc3\x9f"},                                   // ß
      {"\xc7\x85", "\xc7\x86"},                                   // ǅ -> ǆ
      {"\xff" "A", "\xef\xbf\xbd" "a"},
      {"\xe2\x82" "A", "\xef\xbf\xbd\xef\xbf\xbd" "a"},
  };
  for (const auto& c : lower) EXPECT_EQ(ToLower(c.in), c.out) << c.in;

  const Case upper[] = {
      {"btc-usd/eth", "BTC-USD/ETH"},
      {"\xc3\x9f", "\xc3\x9f"},          // ß has no single-character upper case
      {"\xc7\x85", "\xc7\x84"},          // ǅ -> Ǆ
      {"\xc3\xbf", "\xc5\xb8"},          // ÿ -> Ÿ
      {"\xc2\xb5", "\xce\x9c"},          // micro sign -> Greek capital mu
      {"\xc4\xb1", "I"},                 // dotless i
      {"\xef\xac\x80", "\xef\xac\x80"},  // ﬀ ligature stays
      {"a\xc0\x80", "A\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : upper) EXPECT_EQ(ToUpper(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelk::base
