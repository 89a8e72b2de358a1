#include "base/logger.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::base {
namespace {

TEST(EscapeControls, ControlsAndInvalidUtf8AreEscapedValidTextIsKept) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text: 1.2.3.4:8338", "plain text: 1.2.3.4:8338"},
      {"forged\n2024/01/01 00:00:00 [p2p] line", "forged\\x0a2024/01/01 00:00:00 [p2p] line"},
      {"\x1b[2J\t\x7f", "\\x1b[2J\\x09\\x7f"},
      // Invalid UTF-8, one escape per byte: a lone high byte, a cut sequence, a stray
      // continuation byte, an overlong form and an encoded surrogate.
      {"a\xff" "b", "a\\xffb"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\x80x", "\\x80x"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      // C1 controls, valid UTF-8 that a terminal may still take as a command (U+009B is CSI).
      {"\xc2\x9b" "31m\xc2\x85", "\\u009b31m\\u0085"},
      // Printable non-ASCII stays as it is, U+00A0 and U+FFFD included.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
  }
}

}  // namespace
}  // namespace zelk::base
