/*
 * Checks the explorer's formatting helpers against fixed expected strings: coin amounts from
 * integer flux, shortened hashes, UTC timestamps, a clamped integer query parameter, and the HTML
 * and URL escapers. Most tests walk a table of cases and stream the input on failure, so a broken
 * case names itself. No state is shared between the tests.
 */
#include "explorer/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "httpx/url.h"

namespace zelk::explorer {
namespace {

TEST(ExplorerFormat, ZelkStr) {
  // flux counts units of 10^-8 coin: 5'000'000'000 shows as 50.00000000, and UINT64_MAX
  // (18446744073709551615) shows as 184467440737.09551615, a value a double could not hold
  // exactly.
  struct Case {
    uint64_t flux;
    const char* want;
  } cases[] = {
      {0, "0.00000000"},
      {1, "0.00000001"},
      {123456789, "1.23456789"},
      {5'000'000'000, "50.00000000"},
      {22'999'999'976'900'000, "229999999.76900000"},
      {UINT64_MAX, "184467440737.09551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(zelkStr(c.flux), c.want) << c.flux;
}

TEST(ExplorerFormat, ShortHash) {
  EXPECT_EQ(shortHash(""), "");
  // Strings of 20 characters or fewer come back whole. The 21-character string keeps its first 10
  // and its last 8 characters around an ellipsis.
  EXPECT_EQ(shortHash("01234567890123456789"), "01234567890123456789");
  EXPECT_EQ(shortHash("0123456789abcdefghijk"), "0123456789\u2026defghijk");
  // The marks at positions 10 and 55 sit just outside the kept ends and vanish. The marks at 9 and
  // 56 sit just inside and show.
  std::string hash(64, 'a');
  hash[10] = 'X';
  hash[55] = 'Y';
  EXPECT_EQ(shortHash(hash), "aaaaaaaaaa\u2026aaaaaaaa");
  hash[9] = 'X';
  hash[56] = 'Y';
  EXPECT_EQ(shortHash(hash), "aaaaaaaaaX\u2026Yaaaaaaa");
}

TEST(ExplorerFormat, TsStr) {
  // Worked with Python's datetime, shifted by whole 400-year cycles beyond its range.
  struct Case {
    // Seconds may be negative, so -1 lands on the previous day at 23:59:59. Year 0 prints as 0000,
    // and the int64_t extremes give twelve-digit years, with a minus sign on the earliest.
    int64_t seconds;
    const char* want;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1'700'000'000, "2023-11-14 22:13:20 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {951'782'400, "2000-02-29 00:00:00 UTC"},
      {-62'135'683'200, "0000-12-31 00:00:00 UTC"},
      {INT64_MAX, "292277026596-12-04 15:30:07 UTC"},
      {INT64_MIN, "-292277022657-01-27 08:29:52 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(tsStr(c.seconds), c.want) << c.seconds;
}

TEST(ExplorerFormat, QueryInt) {
  struct Case {
    const char* query;
    int64_t want;
  } cases[] = {
      {"", 20},
      {"limit=", 20},
      {"other=5", 20},
      {"limit=5", 5},
      {"limit=%2B5", 5},
      {"limit=+5", 20},  // "+" reads as a space
      {"limit=005", 5},
      {"limit=200", 200},
      {"limit=201", 200},
      {"limit=0", 20},
      {"limit=-0", 20},
      {"limit=-1", 20},
      {"limit=-3", 20},
      {"limit=abc", 20},
      {"limit=5x", 20},
      {"limit=%205", 20},
      {"limit=+", 20},
      {"limit=1.5", 20},
      {"limit=9223372036854775807", 200},
      {"limit=9223372036854775808", 20},
      {"limit=99999999999999999999", 20},
      {"limit=-9223372036854775808", 20},
      {"limit=7&limit=9", 7},
      {"limit=&limit=9", 20},
  };
  for (const Case& c : cases) {
    httpx::Request r("GET", std::string("/api/blocks?") + c.query);
    // 20 is the fallback and 200 the cap. Values above 200 clamp to 200. Zero, negatives, anything
    // not all digits after decoding, values past INT64_MAX and an empty first occurrence all give
    // 20. "%2B5" decodes to "+5" and is accepted, while a literal "+" decodes to a space and is
    // refused. Only the first "limit" counts.
    EXPECT_EQ(queryInt(r, "limit", 20, 200), c.want) << c.query;
  }
}

TEST(ExplorerFormat, Escapers) {
  const std::string evil = "\"><script>alert(1)</script>&'";
  // Both quote kinds become numeric references. escapeAttr matches escapeText here because this
  // input has no whitespace.
  EXPECT_EQ(escapeText(evil), "&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#39;");
  EXPECT_EQ(escapeAttr(evil), escapeText(evil));
  EXPECT_EQ(escapeText("a\nb"), "a\nb");
  // Only the attribute escaper encodes newline, tab and carriage return as numeric references.
  EXPECT_EQ(escapeAttr("a\nb\tc\r"), "a&#10;b&#9;c&#13;");
  // NUL and bytes that are not UTF-8 become U+FFFD; valid multi-byte text stays.
  EXPECT_EQ(escapeText(std::string("a\0b\xff\xc3", 5)), "a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(escapeText("Ecosystem & Community \u00b7 \u2026"),
            "Ecosystem &amp; Community \u00b7 \u2026");

  EXPECT_EQ(escapePathSegment("WhgToZN7oNwPWan29uCt8YExAw6hnFex4y"),
            "WhgToZN7oNwPWan29uCt8YExAw6hnFex4y");
  // Letters, digits, ':' and '.' stay as they are. A space becomes %20 rather than '+', and a
  // comma becomes %2C.
  EXPECT_EQ(escapePathSegment("ZelkMint genesis: fast, fair, mineable by everyone."),
            "ZelkMint%20genesis:%20fast%2C%20fair%2C%20mineable%20by%20everyone.");
  EXPECT_EQ(escapePathSegment("a/b?c#d%e\"<'>"), "a%2Fb%3Fc%23d%25e%22%3C%27%3E");
  // Non-ASCII text is encoded byte by byte in upper-case hex.
  EXPECT_EQ(escapePathSegment("\xc3\xa9"), "%C3%A9");
  // Whatever the text, decoding the segment gives it back.
  for (std::string s : {std::string("x/y z"), evil, std::string("\x01\x7f\xff", 3)}) {
    // The inputs include control bytes and a lone 0xff, so the round trip must not depend on valid
    // UTF-8.
    EXPECT_EQ(httpx::PathUnescape(escapePathSegment(s)), s);
  }
}

}  // namespace
}  // namespace zelk::explorer
