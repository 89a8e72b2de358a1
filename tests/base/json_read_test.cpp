/*
 * Checks the JSON reader against Go encoding/json rules. ParseFirstJsonValue takes one value from
 * the front of a text and reports where it ended. ParseJson requires exactly one value. The Read*
 * helpers take a typed member from a parsed object, and JsonToUint64 and JsonToInt64 convert a
 * single value. Failures are compared by exact message text and, where relevant, by error code.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_read.h"

namespace zelk::base {
namespace {

using nlohmann::json;

// A parse failure is reported without aborting, and a null json is returned so the calling test
// keeps going; the ternary reads error() only when parsing failed.
json MustParse(std::string_view text) {
  auto r = ParseJson(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : json();
}

TEST(ParseFirstJsonValue, ReadsOnlyTheFirstValue) {
  // end is the byte offset just past the value, so leading whitespace counts and trailing text
  // does not: " true," gives 1 space + 4 letters = 5, and the padded object case gives 1 + 10 = 11
  // without its final space.
  struct Case {
    std::string in, dump;
    size_t end;
  } cases[] = {
      {R"({"a":1}xyz)", R"({"a":1})", 7},
      {"[1] [2]", "[1]", 3},
      {"123abc", "123", 3},
      {" true,", "true", 5},
      {"-1.5e3]", "-1500.0", 6},
      {R"("a\"b" x)", R"("a\"b")", 6},
      {R"( {"s":"]}"} })", R"({"s":"]}"})", 11},
      {"7", "7", 1},
      {"01", "0", 1},  // Go's decoder also stops after the 0
      {"1.5.3", "1.5", 3},
      {"2E+2x", "200.0", 4},
      {"false1", "false", 5},
      {"null", "null", 4},
  };
  // Each case checks both the re-serialised value and the stop offset, so a parser that stops in
  // the right place with the wrong value still fails.
  for (const auto& c : cases) {
    size_t end = 0;
    auto r = ParseFirstJsonValue(c.in, &end);
    // ASSERT rather than EXPECT, because r->dump() below would be invalid on an error result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->dump(), c.dump) << c.in;
    EXPECT_EQ(end, c.end) << c.in;
  }
}

// Input holding no value at all gives "EOF" with kEof. Input cut off inside a value gives
// "unexpected EOF" with kUnexpectedEof, so a caller can tell nothing-there from half-there.
TEST(ParseFirstJsonValue, EmptyAndTruncatedInput) {
  for (std::string in : {"", " \n\t\r "}) {
    auto r = ParseFirstJsonValue(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "EOF");
    EXPECT_TRUE(r.error().Is(ErrorCode::kEof));
  }
  for (std::string in : {"[1,2", "\"abc", "tru", "-", "{\"a\":", "{\"a\"", "  [", "\"\\u12"}) {
    auto r = ParseFirstJsonValue(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().message(), "unexpected EOF") << in;
    EXPECT_TRUE(r.error().Is(ErrorCode::kUnexpectedEof)) << in;
  }
}

// Surrounding whitespace is allowed, but any second value or trailing junk is an error that is not
// reported as kUnexpectedEof. An empty input uses Go's Unmarshal wording rather than the "EOF" of
// ParseFirstJsonValue.
TEST(ParseJson, ExactlyOneValue) {
  EXPECT_EQ(MustParse(" \n 7 \t").dump(), "7");
  for (std::string in : {"{\"a\":1} x", "[1] [2]", "1 2", "123abc", "01"}) {
    auto r = ParseJson(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_FALSE(r.error().Is(ErrorCode::kUnexpectedEof)) << in;
  }
  auto empty = ParseJson("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(ParseJson("[1,").has_value());
}

// Every entry is refused by both entry points, so ParseJson adds no leniency of its own on top of
// the first-value parser.
TEST(ParseJson, RefusesWhatGoStyleDecodingRefuses) {
  const std::string bad[] = {
      "\"a\nb\"",        // raw control character in a string
      "\xef\xbb\xbf{}",  // byte order mark
      "[1,]", "{\"a\" 1}", "1.", "+1", "NaN", "'a'",
  };
  for (const auto& in : bad) {
    EXPECT_FALSE(ParseJson(in).has_value()) << in;
    EXPECT_FALSE(ParseFirstJsonValue(in).has_value()) << in;
  }
  // A number out of the double range is a type error, not a syntax error.
  auto huge = ParseJson("[1e400]");
  // A syntactically valid number too large for a double fails with a type error that quotes the
  // literal as written.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(),
            "json: cannot unmarshal number 1e400 into value of type float64 (out of range)");
  // Invalid UTF-8 and lone surrogates are replaced, never refused; a proper pair is one character.
  EXPECT_EQ(MustParse("\"\xff\\ud800\"").get<std::string>(), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(MustParse(R"("\ud83d\ude00")").get<std::string>(), "\xf0\x9f\x98\x80");
  // An escaped NUL is kept inside the string; the expected value is built with an explicit length
  // of 3 so the NUL is not lost.
  EXPECT_EQ(MustParse("\"a\\u0000b\"").get<std::string>(), std::string("a\0b", 3));
}

// nested(n) is n '[' followed by n ']'. Depth 10000 is accepted and 10001 is refused, so the limit
// is inclusive at 10000.
TEST(ParseJson, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ParseJson(nested(10000)).has_value());
  auto r = ParseFirstJsonValue(nested(10001));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid character '[' exceeded max depth");
}

// When a key is repeated, the later value is kept. Integers are stored exactly, including 2^53 +
// 1, which a double would round.
TEST(ParseJson, LastDuplicateWinsAndIntegersStayExact) {
  json v = MustParse(R"({"a":1,"b":"x","a":2})");
  uint64_t a = 0;
  ASSERT_TRUE(ReadUint64(v, "a", a));
  EXPECT_EQ(a, 2u);
  json big = MustParse("[18446744073709551615, -9223372036854775808, 9007199254740993]");
  EXPECT_EQ(big[0].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(big[1].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(big[2].get<uint64_t>(), 9007199254740993u);  // 2^53 + 1: not a double
}

// One member text for the uint64 reader together with the expected outcome.
struct IntCase {
  std::string member;  // the text after "v": (empty: no member at all)
  bool ok;
  uint64_t want;    // for ok cases; the starting value 77 is kept when absent or null
  std::string err;  // for failures
};

// The messages follow Go: non-numbers name only the JSON kind. An overflow quotes the number in
// float64 shortest form, so 2^64 shows as 18446744073709552000. Integral values written with a
// fraction or exponent ("1.0", "1e3") get their own suffix, which "1.5" does not.
TEST(ReadUint64, GoDecodingRules) {
  const IntCase cases[] = {
      {"", true, 77, ""},
      {"null", true, 77, ""},
      {"0", true, 0, ""},
      {"18446744073709551615", true, 18446744073709551615u, ""},
      {"\"5\"", false, 0, "json: cannot unmarshal string into field v of type uint64"},
      {"true", false, 0, "json: cannot unmarshal bool into field v of type uint64"},
      {"[1]", false, 0, "json: cannot unmarshal array into field v of type uint64"},
      {"{}", false, 0, "json: cannot unmarshal object into field v of type uint64"},
      {"-1", false, 0, "json: cannot unmarshal number -1 into field v of type uint64"},
      {"18446744073709551616", false, 0,
       "json: cannot unmarshal number 18446744073709552000 into field v of type uint64 (out of range)"},
      {"1.0", false, 0,
       "json: cannot unmarshal number 1 into field v of type uint64 (written with a fraction or exponent)"},
      {"1e3", false, 0,
       "json: cannot unmarshal number 1000 into field v of type uint64 (written with a fraction or exponent)"},
      {"1.5", false, 0,
       "json: cannot unmarshal number 1.5 into field v of type uint64"},
  };
  for (const auto& c : cases) {
    // An empty member text produces "{}", testing a key that is absent rather than null.
    json obj = MustParse(c.member.empty() ? "{}" : "{\"v\":" + c.member + "}");
    uint64_t out = 77;
    auto st = ReadUint64(obj, "v", out);
    ASSERT_EQ(st.has_value(), c.ok) << c.member;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.member;
    } else {
      EXPECT_EQ(st.error().message(), c.err) << c.member;
      // A failed read leaves the output at its starting 77, so callers can pre-load defaults.
      EXPECT_EQ(out, 77u) << c.member;
    }
  }
}

TEST(ReadIntegers, SignedAndNarrowRanges) {
  struct Case {
    std::string member;
    bool ok;
  };
  // Both int64 bounds pass and one past each bound fails. "-0" is accepted, while "-1.0" is
  // refused as an integer written with a fraction.
  const Case int64_cases[] = {
      {"-9223372036854775808", true}, {"9223372036854775807", true},
      {"9223372036854775808", false}, {"-9223372036854775809", false},
      {"-0", true},                   {"-1.0", false},
      {"\"1\"", false},
  };
  for (const auto& c : int64_cases) {
    int64_t out = 0;
    EXPECT_EQ(ReadInt64(MustParse("{\"v\":" + c.member + "}"), "v", out).has_value(), c.ok)
        << c.member;
  }
  int64_t neg = 0;
  ASSERT_TRUE(ReadInt64(MustParse(R"({"v":-1})"), "v", neg));
  EXPECT_EQ(neg, -1);

  // Values above 2^32 - 1 and negative values are refused for uint32.
  const Case uint32_cases[] = {
      {"4294967295", true}, {"4294967296", false}, {"-1", false}, {"0", true},
  };
  for (const auto& c : uint32_cases) {
    uint32_t out = 0;
    EXPECT_EQ(ReadUint32(MustParse("{\"v\":" + c.member + "}"), "v", out).has_value(), c.ok)
        << c.member;
  }
  uint32_t u32 = 0;
  ASSERT_TRUE(ReadUint32(MustParse(R"({"v":4294967295})"), "v", u32));
  EXPECT_EQ(u32, 4294967295u);
}

// ReadDouble accepts integer members too. The uint64 maximum converts to the nearest double, 2^64.
TEST(ReadMembers, StringsBoolsDoublesAndNames) {
  json v = MustParse(
      R"({"s":"h\u00e9","b":true,"d":1.5,"i":3,"big":18446744073709551615,"n":null,"Name":"x"})");
  std::string s = "keep";
  bool b = false;
  double d = 0;
  ASSERT_TRUE(ReadString(v, "s", s));
  EXPECT_EQ(s, "h\xc3\xa9");
  ASSERT_TRUE(ReadBool(v, "b", b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(ReadDouble(v, "d", d));
  EXPECT_EQ(d, 1.5);
  ASSERT_TRUE(ReadDouble(v, "i", d));
  EXPECT_EQ(d, 3.0);
  ASSERT_TRUE(ReadDouble(v, "big", d));
  EXPECT_EQ(d, 18446744073709551616.0);

  // Absent, null and differently cased names leave the value alone.
  std::string name = "keep";
  ASSERT_TRUE(ReadString(v, "n", name));
  ASSERT_TRUE(ReadString(v, "name", name));
  ASSERT_TRUE(ReadString(v, "missing", name));
  EXPECT_EQ(name, "keep");

  // A type mismatch names the member key and the target type in the message.
  auto st = ReadString(v, "i", s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number 3 into field i of type string");
  EXPECT_FALSE(ReadBool(v, "s", b).has_value());
  EXPECT_FALSE(ReadBool(v, "i", b).has_value());
  EXPECT_FALSE(ReadDouble(v, "s", d).has_value());
  EXPECT_FALSE(ReadDouble(v, "b", d).has_value());
}

// A null container behaves like an object with no members and leaves the output alone. An array or
// string container is an error even though the key is never looked up.
TEST(ReadMembers, ContainerMustBeObjectOrNull) {
  std::string s = "keep";
  EXPECT_TRUE(ReadString(json(), "a", s));
  EXPECT_EQ(s, "keep");
  auto st = ReadString(MustParse("[1]"), "a", s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal array into object with field a");
  uint64_t u = 0;
  EXPECT_FALSE(ReadUint64(MustParse("\"x\""), "a", u).has_value());
}

// Unlike a null member, which is skipped, a null passed straight to JsonToUint64 is an error. The
// out-of-range message prints 1e300 in Go float form, "1e+300".
TEST(JsonToInteger, SingleValues) {
  EXPECT_EQ(JsonToUint64(MustParse("42")).value(), 42u);
  EXPECT_EQ(JsonToInt64(MustParse("-42")).value(), -42);
  auto null_u = JsonToUint64(json());
  ASSERT_FALSE(null_u.has_value());
  EXPECT_EQ(null_u.error().message(), "json: cannot unmarshal null into value of type uint64");
  EXPECT_FALSE(JsonToUint64(MustParse("-1")).has_value());
  EXPECT_FALSE(JsonToUint64(MustParse("2.5")).has_value());
  EXPECT_FALSE(JsonToInt64(MustParse("9223372036854775808")).has_value());
  auto huge = JsonToInt64(MustParse("1e300"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(),
            "json: cannot unmarshal number 1e+300 into value of type int64 (out of range)");
}

}  // namespace
}  // namespace zelk::base
