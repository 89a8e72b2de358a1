/*
 * Checks JSON output: JsonString escaping in the reply and canonical styles, and the chained
 * JsonWriter builder. The writer tests cover compact and indented layout, Go float64 number text,
 * misuse flagged through failed(), and Raw text re-laid out. They also cover Value writing a
 * parsed nlohmann tree with sorted keys. The last test records resume points with Measure, then
 * replays the same calls through Window to get byte ranges that must splice back into the full
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json_writer.h"

#include <nlohmann/json.hpp>

namespace zelk::base {
namespace {

// Expected output of one input in the reply style and in the canonical style.
struct StringCase {
  std::string in, reply, canonical;
};

TEST(JsonString, EscapesPerStyle) {
  const StringCase cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")",
       R"("\u0000\u0001\u000b\u001f")"},
      {"<a href=x>&", R"("\u003ca href=x\u003e\u0026")", R"("<a href=x>&")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\x7f/", "\"\x7f/\"", "\"\x7f/\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Truncated sequence: one replacement per byte that does not begin valid UTF-8.
      {"\xe2\x82" "A", R"("\ufffd\ufffdA")", "\"\xef\xbf\xbd\xef\xbf\xbd" "A\""},
      {"\xff", R"("\ufffd")", "\"\xef\xbf\xbd\""},
      // Encoded surrogate and overlong NUL are not valid UTF-8.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\x80", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      // A real U+FFFD is kept as its bytes in both styles.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.reply) << c.in;
    EXPECT_EQ(JsonString(c.in, JsonStyle::kCanonical), c.canonical) << c.in;
  }
}

TEST(JsonWriter, CompactStructure) {
  JsonWriter w;
  w.BeginObject()
      .Key("a").Int(-1)
      .Key("b").BeginArray().Uint(2).Bool(true).Bool(false).Null().String("s").EndArray()
      .Key("c").BeginObject().EndObject()
      .Key("d").BeginArray().EndArray()
      .Key("<k>").BeginObject().Key("x").BeginArray().BeginArray().EndArray().EndArray().EndObject()
      .EndObject();
  // failed() reports misuse; complete() is true only once the single top-level value is fully
  // closed.
  ASSERT_FALSE(w.failed());
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(w.str(),
            R"({"a":-1,"b":[2,true,false,null,"s"],"c":{},"d":[],"\u003ck\u003e":{"x":[[]]}})");
}

// A canonical writer with no indent writes members in the order of the Key calls, with no spaces;
// null and empty strings are written as given.
TEST(JsonWriter, CanonicalEmptySpecification) {
  JsonWriter w(JsonStyle::kCanonical);
  w.BeginObject()
      .Key("author").String("")
      .Key("clauses").Null()
      .Key("createdAt").Int(0)
      .Key("description").String("")
      .Key("name").String("")
      .Key("network").String("")
      .Key("params").Null()
      .Key("schema").String("")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"author":"","clauses":null,"createdAt":0,"description":"","name":"","network":"","params":null,"schema":""})");
}

// The most negative int64 must print without overflow from negating it.
TEST(JsonWriter, IntegerExtremes) {
  JsonWriter w;
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Uint(0)
      .EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,18446744073709551615,0]");
}

// Layout of Go's json.MarshalIndent(v, "", "  ").
TEST(JsonWriter, IndentedLikeMarshalIndent) {
  // The second constructor argument is the indent width. Each member goes on its own line with ":
  // " after the key, and empty containers stay as {} and []. No newline follows the closing brace.
  JsonWriter w(JsonStyle::kReply, 2);
  w.BeginObject()
      .Key("version").Int(1)
      .Key("list").BeginArray().Bool(true).Null().EndArray()
      .Key("empty_obj").BeginObject().EndObject()
      .Key("empty_list").BeginArray().EndArray()
      .Key("crypto").BeginObject().Key("kdf").String("pbkdf2-sha256").Key("iter").Int(600000).EndObject()
      .EndObject();
  ASSERT_FALSE(w.failed());
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"crypto\": {\n"
            "    \"kdf\": \"pbkdf2-sha256\",\n"
            "    \"iter\": 600000\n"
            "  }\n"
            "}");

  // With width 4, each nesting level adds four spaces.
  JsonWriter arr(JsonStyle::kReply, 4);
  arr.BeginArray().BeginObject().Key("a").String("b").EndObject().EndArray();
  EXPECT_EQ(arr.str(), "[\n    {\n        \"a\": \"b\"\n    }\n]");

  // A lone scalar has no container, so indentation adds nothing.
  JsonWriter scalar(JsonStyle::kReply, 2);
  scalar.String("x");
  EXPECT_EQ(scalar.str(), "\"x\"");
}

// encoding/json's float64 output, worked out from its documented rule.
TEST(JsonWriter, DoubleLikeEncodingJson) {
  // Output is the shortest text that reads back to the same double. Plain decimal is used from
  // 1e-6 up to below 1e21, otherwise exponent form with an explicit sign on large exponents and no
  // zero padding. So 0.1 + 0.2 keeps its 17 digits, and 123456789012345678901 prints as
  // 123456789012345680000.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {50, "50"},
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789, "123456789"},
      {1e6, "1000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {9.99e-7, "9.99e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // A fresh writer for each case, so each number is the whole top-level value.
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.in);
    ASSERT_FALSE(w.failed()) << c.out;
    EXPECT_EQ(w.str(), c.out);
  }
}

// Each lambda does one misuse on a fresh writer. The misuses are non-finite doubles, a key inside
// an array, a value without a key in an object, two keys in a row, and closing after a key with no
// value. They also include a wrong or unmatched close, a second top-level value, and Raw text that
// is malformed or empty. The last line shows a correct object does not set failed.
TEST(JsonWriter, MisuseAndNonFiniteMarkFailed) {
  auto fails = [](auto build) {
    JsonWriter w;
    build(w);
    return w.failed();
  };
  EXPECT_TRUE(fails([](JsonWriter& w) { w.Double(std::nan("")); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.BeginArray().Double(INFINITY).EndArray(); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.Double(-INFINITY); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.BeginArray().Key("k"); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.BeginObject().Int(1); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.BeginObject().Key("a").Key("b"); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.BeginObject().EndArray(); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.EndObject(); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.Int(1).Int(2); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.Raw("{\"a\":}"); }));
  EXPECT_TRUE(fails([](JsonWriter& w) { w.Raw(""); }));
  EXPECT_FALSE(fails([](JsonWriter& w) { w.BeginObject().Key("a").Double(1).EndObject(); }));

  // An object left open is not complete, even though nothing failed.
  JsonWriter open;
  open.BeginObject();
  EXPECT_FALSE(open.complete());
}

TEST(JsonWriter, RawIsReLaidOut) {
  JsonWriter w;
  w.BeginObject()
      .Key("spec").Raw(" { \"a\" : [1, 2.50 , {} ] ,\n \"b\":\"<x> \\\" \u2028\" } ")
      .Key("n").Raw("7")
      .EndObject();
  ASSERT_FALSE(w.failed());
  EXPECT_EQ(w.str(), R"({"spec":{"a":[1,2.50,{}],"b":"\u003cx\u003e \" \u2028"},"n":7})");

  // In canonical style the same re-escaping keeps <, & and > as they are.
  JsonWriter canon(JsonStyle::kCanonical);
  canon.Raw("[\"<&>\"]");
  EXPECT_EQ(canon.str(), "[\"<&>\"]");

  // Raw content is indented like values built with calls. The comma, colon and brace inside the
  // string "x,y:{" are not taken as structure.
  JsonWriter pretty(JsonStyle::kReply, 2);
  pretty.BeginObject().Key("r").Raw("{\"a\":[1,{\"b\":[]}],\"c\":\"x,y:{\"}").EndObject();
  EXPECT_EQ(pretty.str(),
            "{\n"
            "  \"r\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {\n"
            "        \"b\": []\n"
            "      }\n"
            "    ],\n"
            "    \"c\": \"x,y:{\"\n"
            "  }\n"
            "}");
}

// Value writes nlohmann objects with keys in byte order, so "" comes first and "é" comes after
// "z".
TEST(JsonWriter, ValueOfParsedJson) {
  auto v = nlohmann::json::parse(
      R"({"b":[1,-2,2.5,9007199254740993,18446744073709551615],"a":{"z":null,"é":true,"Z":"<"},"":{}})");
  JsonWriter w;
  w.Value(v);
  // Keys in byte order: "Z" < "z" < "\xc3\xa9"; integers exact, even above 2^53.
  EXPECT_EQ(w.str(),
            "{\"\":{},\"a\":{\"Z\":\"\\u003c\",\"z\":null,\"\xc3\xa9\":true},"
            "\"b\":[1,-2,2.5,9007199254740993,18446744073709551615]}");

  // Go decodes numbers into float64 before writing them again.
  JsonWriter d(JsonStyle::kReply, 2);
  // Passing true routes each number through a double, so 2^53 + 1 prints as 9007199254740992 and
  // 1e-7 keeps exponent form.
  d.Value(nlohmann::json::parse(R"({"h":1000000,"big":9007199254740993,"tiny":1e-7,"l":[]})"), true);
  EXPECT_EQ(d.str(),
            "{\n"
            "  \"big\": 9007199254740992,\n"
            "  \"h\": 1000000,\n"
            "  \"l\": [],\n"
            "  \"tiny\": 1e-7\n"
            "}");

  // Binary values have no JSON form, so writing one marks the writer failed.
  JsonWriter bin;
  bin.Value(nlohmann::json::binary({1, 2}));
  EXPECT_TRUE(bin.failed());
}

// Values whose long strings put the writer's chunk ends at every place within escapes and
// multi-byte sequences, valid or not, between keys, numbers and nested containers.
void WriteMixed(JsonWriter& w, size_t long_strings) {
  // Each long string repeats this unit until it passes 40 KiB (40 << 10 = 40960 bytes), so a long
  // string holds many copies in which chunk ends can land.
  const std::string unit = "a<\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xe2\x80\xa8\"\\\x01\xe2\x82\x80\x80\x80\x80\x80&";
  // A short key and value that already need escaping in the reply style come before the long list.
  w.BeginObject().Key("n").Uint(7).Key("<short>").String("x&y\xed\xa0\x80");
  w.Key("list").BeginArray();
  for (size_t k = 0; k < long_strings; ++k) {
    // Shifted by k bytes, so that the chunk ends fall at each byte of the unit in turn.
    std::string s(k, 'p');
    while (s.size() < (size_t{40} << 10)) s += unit;
    // Each list element is an object keyed by its index, with a double after the long string, so
    // slicing also crosses keys and numbers.
    w.BeginObject().Key(std::to_string(k)).String(s).Key("d").Double(0.5).EndObject();
  }
  // The tail goes through Value, so sorted-key output from a parsed tree is sliced as well.
  w.EndArray().Key("tail").Value(nlohmann::json::parse(R"({"b":[1,"\u2029"],"a":null})")).EndObject();
}

// Measured, then written window by window from the resume points found: the windows are the
// whole text's bytes, in either style, whatever the length they are cut to.
TEST(JsonWriter, SlicesFromResumePointsAreTheWholeText) {
  // Each style is paired with several chunk sizes, from 1 byte up to more than one long string;
  // with no long strings the text is short enough that every byte becomes its own window.
  for (JsonStyle style : {JsonStyle::kReply, JsonStyle::kCanonical}) {
    for (auto [long_strings, every] : {std::pair<size_t, size_t>{0, 1}, {0, 5}, {1, 3001}, {26, 8191},
                                       {26, 16384}, {26, 70001}}) {
      SCOPED_TRACE(std::to_string(long_strings) + " long strings, cut every " + std::to_string(every));
      JsonWriter whole(style);
      WriteMixed(whole, long_strings);
      ASSERT_TRUE(whole.complete());
      // Take() moves the full text out of the writer; it is the reference every window is compared
      // with.
      const std::string text = whole.Take();

      JsonWriter measure(style);
      // The measuring writer gets the same calls and keeps only the total length and a resume
      // point at each chunk boundary.
      measure.Measure(every, every);
      WriteMixed(measure, long_strings);
      const JsonWriter::Measured m = measure.TakeMeasured();
      ASSERT_EQ(m.length, text.size());
      // Resume points are recorded at every, 2*every and so on, but not at the end of the text, so
      // a 10-byte text cut every 5 has (10 - 1) / 5 = 1 resume.
      ASSERT_EQ(m.resumes.size(), (text.size() - 1) / every);
      for (size_t r = 0; r * every < text.size(); ++r) {
        // The first window starts from a default JsonResume, meaning the start of the text; each
        // later window resumes from the point before its start.
        const JsonResume from = r > 0 ? m.resumes[r - 1] : JsonResume{};
        ASSERT_LE(from.at, r * every) << r;
        JsonWriter slice(style);
        // Window(begin, end, from) replays the full call sequence but emits only bytes in [begin,
        // end), so every window must match the same slice of the whole text.
        slice.Window(r * every, (r + 1) * every, from);
        WriteMixed(slice, long_strings);
        ASSERT_FALSE(slice.failed()) << r;
        ASSERT_TRUE(slice.Take() == text.substr(r * every, every)) << r;
        // Every seventh window is also rebuilt with no resume point, showing that starting from
        // the beginning gives the same bytes.
        if (long_strings > 0 && r % 7 == 3) {
          JsonWriter from_start(style);
          from_start.Window(r * every, (r + 1) * every);
          WriteMixed(from_start, long_strings);
          ASSERT_TRUE(from_start.Take() == text.substr(r * every, every)) << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelk::base
